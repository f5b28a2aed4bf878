/*
 * Rechecks a predicate every 20 milliseconds until it holds or a steady-clock deadline passes.
 */
#pragma once

#include <thread>

namespace testsupport {

template <typename Predicate>
bool waitFor(Predicate predicate, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        // Tested only after a failed predicate, so a condition that already holds returns true at
        // once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace testsupport
