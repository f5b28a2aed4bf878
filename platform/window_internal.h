// What the two window files share: the layout of a handle, this process's
// windows as the endpoint serves them to other processes, and the endpoint as
// the window calls reach other processes through. Private to platform/.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/window.h"

namespace platform {
namespace windows {

// A handle carries its process id above the window's serial number.
constexpr unsigned PID_SHIFT = sizeof(uintptr_t) >= 8 ? 32 : 12;
constexpr uintptr_t SERIAL_MASK = (uintptr_t(1) << PID_SHIFT) - 1;

inline HWND makeHandle(pid_t pid, uintptr_t serial) {
    return reinterpret_cast<HWND>((static_cast<uintptr_t>(pid) << PID_SHIFT) | serial);
}
inline pid_t handlePid(HWND hwnd) {
    return static_cast<pid_t>(reinterpret_cast<uintptr_t>(hwnd) >> PID_SHIFT);
}
inline uintptr_t handleSerial(HWND hwnd) { return reinterpret_cast<uintptr_t>(hwnd) & SERIAL_MASK; }

// FNV-1a (32 bits) of `bytes`: names that must give the same number in every
// process (registered messages, the endpoint directory of a prefix).
inline uint32_t fnv1a(const std::string& bytes) {
    uint32_t h = 2166136261u;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// This process's windows (window.cpp).
std::vector<HWND> localTopLevelWindows();
// Queues for a window of this process; false when there is no such window.
bool postLocal(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
HWND findLocal(const std::string& className, const char* windowName);

// The endpoint for the user's other processes on the prefix
// (window_endpoint.cpp).

// Opens this process's endpoint, once; later calls do nothing.
void openEndpoint();
// Posts to a window of another process; true when that process accepted it.
bool postRemote(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Posts to every top-level window of the other processes; true when at least
// one process accepted it.
bool broadcastRemote(UINT msg, WPARAM wParam, LPARAM lParam);
// Whether the other process of `hwnd` answers for it.
bool isRemoteWindow(HWND hwnd);
// The first matching window among the other processes, or null.
HWND findRemote(const char* className, const char* windowName);

}  // namespace windows
}  // namespace platform
