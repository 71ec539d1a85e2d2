// Whether the window may be driven by a WebDriver session (--automation).
// Compiled once per answer (libraries zv_automation_refused and
// zv_automation_allowed, shell/CMakeLists.txt); every program on the GTK
// backend links exactly one, and only the end-to-end test program links the
// one that allows it.
#include "shell/gtk/gtk_backend.hpp"

namespace zv::shell::gtk {

bool automation_allowed() {
#ifdef ZV_AUTOMATION_ALLOWED
  return true;
#else
  return false;
#endif
}

}  // namespace zv::shell::gtk
