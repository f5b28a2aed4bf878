/*
 * Looks up GTK and GDK functions by name in the running process and caches each pointer in a
 * function-local static on first use. Both calls return without acting when any function or a
 * widget pointer is null. One realizes a hidden window and moves it; the other detaches a menu
 * item's accelerators and clears its label.
 */
#include "platform/toolkit.h"

#include <dlfcn.h>
#include <glib-object.h>

namespace platform {

namespace {

// RTLD_DEFAULT searches the objects already loaded, so a null result means the toolkit is not
// there.
template <typename Function>
Function toolkitFunction(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

void placeUnmappedToolkitWindow(void* widget, void* client, int x, int y) {
    using Realize = void (*)(void*);
    using GetWindow = void* (*)(void*);
    using MoveWindow = void (*)(void*, int, int);
    static auto realize = toolkitFunction<Realize>("gtk_widget_realize");
    static auto getWindow = toolkitFunction<GetWindow>("gtk_widget_get_window");
    static auto move = toolkitFunction<MoveWindow>("gdk_window_move");
    if (!realize || !getWindow || !move || !widget || !client) return;
    // Before realization the widget has no native window, so the lookup on the next line would
    // yield null and nothing would move.
    realize(client);  // and its parents
    if (void* window = getWindow(widget)) move(window, x, y);
}

void removeToolkitMenuItemAccelerators(void* widget) {
    using ListClosures = GList* (*)(void*);
    using GroupFromClosure = void* (*)(GClosure*);
    using Disconnect = gboolean (*)(void*, GClosure*);
    using GetChild = void* (*)(void*);
    using GetType = GType (*)();
    using SetPointer = void (*)(void*, void*);
    static auto list = toolkitFunction<ListClosures>("gtk_widget_list_accel_closures");
    static auto groupOf = toolkitFunction<GroupFromClosure>("gtk_accel_group_from_accel_closure");
    static auto disconnect = toolkitFunction<Disconnect>("gtk_accel_group_disconnect");
    static auto child = toolkitFunction<GetChild>("gtk_bin_get_child");
    static auto accelLabelType = toolkitFunction<GetType>("gtk_accel_label_get_type");
    static auto setAccelWidget = toolkitFunction<SetPointer>("gtk_accel_label_set_accel_widget");
    static auto setAccelClosure = toolkitFunction<SetPointer>("gtk_accel_label_set_accel_closure");
    if (!list || !groupOf || !disconnect || !child || !accelLabelType || !setAccelWidget ||
        !setAccelClosure || !widget)
        return;
    GList* closures = list(widget);
    for (GList* c = closures; c; c = c->next) {
        auto* closure = static_cast<GClosure*>(c->data);
        if (void* group = groupOf(closure)) disconnect(group, closure);
    }
    // The caller owns the list, but not the closures in it.
    g_list_free(closures);
    void* label = child(widget);
    // Only a GtkAccelLabel child is cleared, since the two setters expect that type.
    if (label && G_TYPE_CHECK_INSTANCE_TYPE(label, accelLabelType())) {
        setAccelClosure(label, nullptr);
        setAccelWidget(label, nullptr);
    }
}

}  // namespace platform
