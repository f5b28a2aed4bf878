/*
 * Hands work to the GUI thread. On that thread the work runs at once. From any other thread it is
 * queued with CallAfter, and the caller waits on a condition variable in a heap state shared with
 * the queued call. Whichever side lets go of that state last frees it, so a call that runs after a
 * timed-out caller has returned still finds valid memory.
 */
#include "app/gui_handover.h"

#include <wx/event.h>
#include <wx/thread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kestrelon {

bool runOnGuiThread(wxEvtHandler& handler, const std::function<void()>& work, int timeoutMs,
                    const std::function<void()>& afterwards) {
    if (wxThread::IsMain()) {
        work();
        return true;
    }
    // Shared with the queued call, which may run after the caller gave up.
    struct Call {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool abandoned = false;
    };
    auto state = std::make_shared<Call>();
    handler.CallAfter([state, work, afterwards] {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            // Checked under the lock. Once the caller has marked the call abandoned after its
            // timeout, the work is skipped.
            if (state->abandoned) return;
        }
        work();
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->finished = true;
        }
        state->done.notify_all();
        // Runs only after the caller has been notified, so a blocking `afterwards` never holds up
        // the waiting thread.
        if (afterwards) afterwards();
    });
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->done.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return state->finished; })) {
        return true;
    }
    // The lock from the wait is still held here. The queued call therefore either sees this flag
    // and skips the work, or had already begun and finishes it without the caller.
    state->abandoned = true;
    return false;
}

}  // namespace kestrelon
