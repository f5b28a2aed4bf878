// Benchmark (not a test): reading a large hive and looking up every key and
// value in it. Both should grow in proportion to the hive's size.
//
//   bench_hive [KEYS]   (default 40000; try 10000, 20000, 40000, 80000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/hive.h"

int main(int argc, char** argv) {
    // A non-numeric argument makes atoi return 0. No keys are then built, both loops are skipped,
    // and the exit code is 0.
    int keys = argc > 1 ? std::atoi(argv[1]) : 40000;
    std::string text = "QUILLORY-HIVE 1\n";
    for (int i = 0; i < keys; ++i) {
        // Each key gets three REG_SZ values, Value0 to Value2, whose data is the key's index
        // followed by a backslash-zero in the text.
        text += "[HKLM\\SOFTWARE\\Bench\\Key" + std::to_string(i) + "]\n";
        for (int v = 0; v < 3; ++v)
            text += "\"Value" + std::to_string(v) + "\"=REG_SZ:\"" + std::to_string(i) + "\\0\"\n";
    }
    using Clock = std::chrono::steady_clock;
    // Timing starts after the text is built, so only parsing and lookups are measured.
    auto start = Clock::now();
    platform::hive::Hive hive;
    std::string error;
    if (!platform::hive::parse(text, hive, error)) {
        std::fprintf(stderr, "parse failed: %s\n", error.c_str());
        return 1;
    }
    auto parsed = Clock::now();
    int found = 0;
    for (int i = 0; i < keys; ++i) {
        // The lookups use a different letter case from the text (software, KEY, VALUE2). The exit
        // code is 0 only if every one of them still finds its key and value.
        const platform::hive::Key* k = hive.findKey(platform::hive::Root::LocalMachine,
                                                    "software\\bench\\KEY" + std::to_string(i));
        if (k && k->findValue("VALUE2")) ++found;
    }
    auto looked = Clock::now();
    auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::printf("%d keys (%zu bytes): parse %lld ms, %d look-ups %lld ms\n", keys, text.size(),
                static_cast<long long>(ms(parsed - start)), found,
                static_cast<long long>(ms(looked - parsed)));
    return found == keys ? 0 : 1;
}
