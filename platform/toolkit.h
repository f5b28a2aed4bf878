// The few calls the tray makes on the widgets of the GUI toolkit (GTK) that
// the application's toolkit layer has loaded. They are looked up in the
// process at run time, so the platform layer links no toolkit of its own;
// each does nothing when the toolkit is not loaded. Widgets are passed as the
// toolkit's own pointers.
#pragma once

namespace platform {

// Gives the never-shown top-level `widget` its native window at (`x`, `y`)
// without mapping it: `client`, the part that menu positions are measured
// from, is realized with its parents, and the window is moved there.
void placeUnmappedToolkitWindow(void* widget, void* client, int x, int y);

// Disconnects the accelerators of the menu item `widget` from their groups
// and clears its accelerator label, so that no shortcut (a stock one
// included) is shown or acts.
void removeToolkitMenuItemAccelerators(void* widget);

}  // namespace platform
