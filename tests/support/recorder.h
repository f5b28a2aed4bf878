// A program that records how it was started: a shell script that writes its
// arguments, its blocked and ignored signals and whether descriptor 100 was
// open into a record file, which appears whole once the script is done.
#pragma once

#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace recorder {

inline std::string script(const std::string& recordPath) {
    return "#!/bin/sh\n"
           "out='" +
           recordPath +
           "'\n"
           "{ for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done\n"
           "  grep -E '^Sig(Blk|Ign):' /proc/$$/status\n"
           "  if [ -e /proc/$$/fd/100 ]; then echo fd100:open; else echo fd100:closed; fi\n"
           "  echo cwd:$(pwd)\n"
           "} > \"$out.tmp\"\n"
           "mv \"$out.tmp\" \"$out\"\n";
}

struct Record {
    bool present = false;
    std::vector<std::string> args;
    std::vector<std::string> other;  // every line that is not an argument
};

// Waits (bounded) for the record file.
inline Record read(const std::string& recordPath, int waitMs = 10000) {
    Record record;
    record.present = testsupport::waitFor([&] { return testsupport::fileExists(recordPath); },
                                          std::chrono::milliseconds(waitMs));
    if (!record.present) return record;
    for (const std::string& line : testsupport::splitLines(testsupport::readFile(recordPath))) {
        if (line.rfind("arg:", 0) == 0) {
            record.args.push_back(line.substr(4));
        } else {
            record.other.push_back(line);
        }
    }
    return record;
}

}  // namespace recorder
