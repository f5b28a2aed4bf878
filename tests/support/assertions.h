// Assertions on log lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace testsupport {

// Every line of `wanted` appears in `lines`, in this order (others between).
inline ::testing::AssertionResult linesInOrder(const std::vector<std::string>& lines,
                                               const std::vector<std::string>& wanted) {
    // Each search starts just past the previous match, so a line wanted twice needs two separate
    // occurrences in that order.
    int at = 0;
    for (const auto& line : wanted) {
        const int found = findLine(lines, line, at);
        if (found < 0) {
            std::string all;
            // On a miss, the message lists every captured line on its own indented row, so the
            // failure shows what the log really held.
            for (const auto& l : lines) all += "\n  " + l;
            return ::testing::AssertionFailure()
                   << "missing, or out of order: \"" << line << "\" in" << all;
        }
        at = found + 1;
    }
    return ::testing::AssertionSuccess();
}

inline void expectInOrder(const std::vector<std::string>& lines,
                          const std::vector<std::string>& wanted) {
    // EXPECT_TRUE records the failure with its message but lets the test continue.
    EXPECT_TRUE(linesInOrder(lines, wanted));
}

}  // namespace testsupport
