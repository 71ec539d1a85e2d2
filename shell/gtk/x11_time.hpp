// The X11 facts the window focus needs, kept apart because Xlib's headers
// define macros (Status, None, Bool) that clash with the shell's names.
#pragma once

#include <gdk/gdk.h>

namespace zv::shell::gtk {

// Whether the window lives on an X11 display.
bool is_x11_window(GdkWindow* window);
// Whether the display is X11's (only X11 says where a window is).
bool is_x11_display(GdkDisplay* display);
// The X server's present time (one round trip); 0 off X11.
guint32 x11_server_time(GdkWindow* window);

}  // namespace zv::shell::gtk
