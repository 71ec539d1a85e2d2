// The WebKit settings the program's pages run under, in one place: the
// backend makes its web context and its views with them, and the bare
// window the benchmarks set beside the program takes the very same ones.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace zv::shell::gtk {

// The web context every window shares: browser storage and its cache in the
// given folders, the page process's memory measured once a minute, and the
// cache model of one small page served from memory. The caller owns it.
WebKitWebContext* new_page_context(const std::string& data_dir, const std::string& cache_dir);

// A view's settings: developer extras only with `devtools`, no window opened
// by script, no file access from file pages, and no GPU compositing where the
// display's GL is drawn in software (`software_gl`).
void apply_page_settings(WebKitSettings* settings, bool devtools, bool software_gl);

}  // namespace zv::shell::gtk
