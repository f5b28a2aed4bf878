// The configuration reader over a file of any content, and a save of what it
// read.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "fuzz/fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string file = fuzzfiles::write("quillory.cfg", data, size);
    Config config(file);
    if (!config.parse()) std::abort();
    std::string showBalloon = config["showBalloon"];
    std::string period = config["downloaderRunPeriod"];
    // Nothing read may span lines: the file's lines are its entries.
    if (showBalloon.find('\n') != std::string::npos || period.find('\n') != std::string::npos)
        std::abort();
    config.setFileName(fuzzfiles::path("saved.cfg"));
    if (!config.save()) std::abort();
    Config again(fuzzfiles::path("saved.cfg"));
    again.parse();
    return 0;
}
