/*
 * Dispatches ready GLib main-context sources, at most 1000, without blocking.
 */
#include "tests/tray/pump.h"

#include <glib.h>

namespace traytest {

void pumpMainContext() {
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

}  // namespace traytest
