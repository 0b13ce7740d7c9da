#pragma once
// One owner per GLib/GTK handle the window keeps.
#include <gtk/gtk.h>

#include <memory>

namespace Launcher::Gtk {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A top-level widget: GTK holds it until it is destroyed.
struct WidgetDestroy {
    void operator()(GtkWidget* widget) const {
        if (widget) gtk_widget_destroy(widget);
    }
};
using ToplevelPtr = std::unique_ptr<GtkWidget, WidgetDestroy>;

struct MainLoopUnref {
    void operator()(GMainLoop* loop) const {
        if (loop) g_main_loop_unref(loop);
    }
};
using MainLoopPtr = std::unique_ptr<GMainLoop, MainLoopUnref>;

struct ErrorFree {
    void operator()(GError* error) const {
        if (error) g_error_free(error);
    }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

} // namespace Launcher::Gtk
