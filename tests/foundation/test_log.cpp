// The diagnostic log: lines written from many threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "tests/support/prefix_fixture.h"

class Platform : public PrefixTest {};

TEST_F(Platform, LogLinesNeverInterleave) {
    constexpr int threads = 8, perThread = 2000;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) {
                // Each line repeats a letter unique to its thread 40 times, so text from two
                // writers mixed into one line fails the exact comparison below.
                klog() << "Writer" << t << "::line() -- " << std::string(40, 'a' + t) << " " << i;
            }
        });
    }
    for (auto& w : writers) w.join();
    auto lines = logLines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    std::vector<int> next(threads, 0);
    for (const auto& line : lines) {
        // Index 6, just after "Writer", holds the one-digit thread number, which needs threads to
        // stay below 10.
        int t = line[6] - '0';
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        // next[t] also requires each thread's lines to appear in the order that thread wrote them.
        std::string expected = "Writer" + std::to_string(t) + "::line() -- " +
                               std::string(40, 'a' + t) + " " + std::to_string(next[t]++);
        ASSERT_EQ(line, expected);
    }
}
