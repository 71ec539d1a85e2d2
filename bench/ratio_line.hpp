// What the whole-command benchmarks share: a line printed when the program
// ends that sets a measured path beside the bare one it is built on, and a
// private scratch folder for sockets.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorlix::bench {

// "<what>: <path> X us, <bare> Y us, ratio R", once both figures are in.
struct RatioLine {
  const char* what;
  const char* path_name;
  const char* bare_name;
  double path_us = 0, bare_us = 0;
  ~RatioLine() {
    if (path_us > 0 && bare_us > 0) {
      std::printf("%s: %s %.1f us, %s %.1f us, ratio %.2f\n", what, path_name, path_us, bare_name,
                  bare_us, path_us / bare_us);
    }
  }
};

inline std::string scratch_dir() {
  char tmpl[] = "/tmp/zv-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

}  // namespace vorlix::bench
