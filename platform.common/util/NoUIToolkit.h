#pragma once
// The portable core must stay free of any UI toolkit; a GTK or X11 header seen before
// this point means a platform header leaked into common code.
#if defined(__GTK_H__) || defined(GTK_MAJOR_VERSION) || defined(_X11_XLIB_H_) || defined(__GLIB_H__)
#error "platform.common must not include GTK, GLib or X11 headers"
#endif
