/*
 * Answers whether a window or display is X11's and reads the server's clock, with false or 0 when
 * GDK was built without X11.
 */
#include "shell/gtk/x11_time.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace zv::shell::gtk {

bool is_x11_window(GdkWindow* window) {
#ifdef GDK_WINDOWING_X11
  return window && GDK_IS_X11_WINDOW(window);
#else
  (void)window;
  return false;
#endif
}

bool is_x11_display(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  return display && GDK_IS_X11_DISPLAY(display);
#else
  (void)display;
  return false;
#endif
}

guint32 x11_server_time(GdkWindow* window) {
#ifdef GDK_WINDOWING_X11
  // The check also covers null, which gives 0.
  if (is_x11_window(window)) return gdk_x11_get_server_time(window);
#endif
  (void)window;
  return 0;
}

}  // namespace zv::shell::gtk
