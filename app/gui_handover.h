// Handing a piece of work from another thread to the GUI thread, with a wait
// that ends.
#pragma once

#include <functional>

class wxEvtHandler;

namespace kestrelon {

// Runs `work` on the GUI thread: at once when called there, otherwise queued
// to `handler` (an object of the GUI thread) with a wait of at most
// `timeoutMs`. Work still queued when the wait ends is dropped; work that has
// begun runs to its end without the caller. `afterwards`, when given, runs on
// the GUI thread right after the work, once the caller has been released (the
// exit handler parks the GUI thread there); a call made on the GUI thread
// itself never runs it. True when the work ran in time.
bool runOnGuiThread(wxEvtHandler& handler, const std::function<void()>& work, int timeoutMs,
                    const std::function<void()>& afterwards = nullptr);

}  // namespace kestrelon
