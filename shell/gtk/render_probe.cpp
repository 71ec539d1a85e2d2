// Which way the display's GL is drawn: Mesa's software device (llvmpipe or
// softpipe: a virtual machine, a remote desktop session, Xvfb, a machine
// without its GPU driver) or anything else. Asked through EGL on GTK's own
// display, which WebKit initialises for itself anyway, so the question loads
// nothing that the window would not load.
//
// Our header comes first: X11's headers define names such as Status.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gdk/gdk.h>

#include "shell/gtk/gtk_backend.hpp"
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <string_view>

namespace zv::shell::gtk {
namespace {

bool has_extension(const char* list, std::string_view name) {
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    if (rest.substr(0, space) == name) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

EGLDisplay egl_display_of(GdkDisplay* display) {
  auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!get_platform_display) return EGL_NO_DISPLAY;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    return get_platform_display(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(display),
                                nullptr);
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    return get_platform_display(EGL_PLATFORM_WAYLAND_KHR,
                                gdk_wayland_display_get_wl_display(display), nullptr);
  }
#endif
  return EGL_NO_DISPLAY;
}

}  // namespace

bool software_rendered() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!has_extension(client, "EGL_EXT_platform_base") ||
      !has_extension(client, "EGL_EXT_device_query")) {
    return false;  // cannot tell: leave WebKit's own choice
  }
  EGLDisplay egl = egl_display_of(display);
  if (egl == EGL_NO_DISPLAY) return false;
  // The display stays initialised: WebKit asks for the same one, and EGL
  // hands back the same handle for the same native display.
  EGLint major = 0, minor = 0;
  if (!eglInitialize(egl, &major, &minor)) return true;  // no GL at all: drawn by the CPU
  auto query_display = reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(
      eglGetProcAddress("eglQueryDisplayAttribEXT"));
  auto query_device = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
      eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (!query_display || !query_device) return false;
  EGLAttrib device = 0;
  if (!query_display(egl, EGL_DEVICE_EXT, &device) || !device) return false;
  return has_extension(query_device(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS),
                       "EGL_MESA_device_software");
}

}  // namespace zv::shell::gtk
