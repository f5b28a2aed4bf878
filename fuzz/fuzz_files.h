// Files for harnesses whose code under test reads from disk: one private
// directory per process.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzfiles {

// Gives fuzzing harnesses one temporary directory per process, made on first use under TMPDIR (or
// /tmp when it is unset or empty), with helpers that name and write files in it. dir() is declared
// ahead so that removeDir can use it; the first call to dir() registers removeDir to run at exit,
// where it unlinks the directory's entries and then removes the directory. Any failure to create
// the directory or write a file aborts the process.
const std::string& dir();

inline void removeDir() {
    if (DIR* d = opendir(dir().c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") unlink((dir() + "/" + name).c_str());
        }
        closedir(d);
    }
    rmdir(dir().c_str());
}

inline const std::string& dir() {
    static const std::string d = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillory-fuzz-XXXXXX";
        // mkdtemp fills in the trailing XXXXXX in place, so the pattern itself becomes the
        // directory's name.
        if (!mkdtemp(&pattern[0])) std::abort();
        return pattern;
    }();
    // Registered only after the directory exists, and once, as a function-local static.
    static const bool cleanup = std::atexit(removeDir) == 0;
    (void)cleanup;
    return d;
}

inline std::string path(const std::string& name) { return dir() + "/" + name; }

inline std::string write(const std::string& name, const uint8_t* data, size_t size) {
    std::string file = path(name);
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) std::abort();
    // With size zero nothing is written, and the file is left empty.
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return file;
}

}  // namespace fuzzfiles
