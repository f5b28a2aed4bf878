// Runs what is ready on the GUI thread's GLib main context (posted window
// messages, D-Bus replies), without blocking. Kept apart from the launcher's
// headers, whose log stream shares its name with a GLib function.
#pragma once

namespace traytest {
void pumpMainContext();
}
