// Window handles and window messages.
//
// A window here is a message endpoint: a handle, a class name and a message
// procedure. Messages posted to it are queued on the GLib default main context
// and handed to the procedure by whichever thread runs that context (the GUI
// thread: the toolkit's main loop iterates it). A handle names its process, so
// a message can be posted to a window of another process of the same user that
// works on the same installation prefix; the peer's user id is checked by the
// receiving process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/win32_types.h"

struct HWND__;
typedef HWND__* HWND;

struct POINT {
    LONG x;
    LONG y;
};

// Messages used by the notification area and its callers.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_INITMENUPOPUP = 0x0117;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_RBUTTONDBLCLK = 0x0206;
constexpr UINT WM_USER = 0x0400;

// First and last number of registered messages.
constexpr UINT REGISTERED_MESSAGE_FIRST = 0xC000;
constexpr UINT REGISTERED_MESSAGE_LAST = 0xFFFF;

// Every top-level window of this process and of the user's other processes on
// the same prefix.
#define HWND_BROADCAST (reinterpret_cast<HWND>(static_cast<uintptr_t>(0xffff)))

// The number for a message name, from 0xC000 to 0xFFFF. It is computed from the
// name alone (case-insensitively, as window message names are), so it is the
// same in every process without any shared registry. Zero for a null or empty
// name.
UINT RegisterWindowMessageA(LPCSTR name);

// Queues a message for `hwnd`'s procedure. Nonzero when the message was queued
// (locally) or accepted by the owning process (remotely). For HWND_BROADCAST
// the message goes to every top-level window of this process and of the
// user's other launchers; nonzero when at least one took it.
BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Nonzero for a window that exists (in this process or, for a remote handle,
// in a live process that answers for it).
BOOL IsWindow(HWND hwnd);

// Makes `hwnd` the process's foreground window: the one the notification area
// treats as the owner of an open popup menu. Nonzero for a window of this
// process.
BOOL SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();

// The first window with that class name (and, when `windowName` is not null,
// that name): first among this process's windows, then among the user's other
// processes on the same prefix. Null when there is none.
HWND FindWindowA(LPCSTR className, LPCSTR windowName);

// The position the tray host gave with the last click on a notification-area
// icon of this process. Zero when no click has been reported yet (the caller
// then asks the toolkit for the pointer position).
BOOL GetCursorPos(POINT* point);

// The default procedure: nothing to do for any message, result 0.
LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

namespace platform {

using WindowProc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// Creates a top-level message window. The first window of a process also
// opens the process's endpoint for messages from the user's other processes.
HWND createWindow(const std::string& className, const std::string& windowName, WindowProc proc);

// Destroys the window; messages still queued for it are dropped.
void destroyWindow(HWND hwnd);

// Posts to every window of this process only (a shell broadcast such as
// "TaskbarCreated"). Nonzero when at least one window took it.
BOOL postToProcessWindows(UINT msg, WPARAM wParam, LPARAM lParam);

// Records the screen position of a click on a notification-area icon, for
// GetCursorPos.
void setTrayClickPosition(int x, int y);

// Forgets the recorded click position (tests).
void clearTrayClickPosition();

// The directory that holds the message endpoints of the user's processes on
// this prefix (created with mode 0700 when missing). Empty when no safe
// directory is available.
std::string messageEndpointDir();

}  // namespace platform
