// A second start of a program with the single-instance plug-in: hands its
// arguments to the running instance and exits with 0 inside build(). If it
// ever became the first instance itself, it says so with exit code 3.
#include <cstdio>

#include "shell/headless/headless.hpp"
#include "shell/plugins/single_instance.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  zv::shell::headless::HeadlessBackend* backend = nullptr;
  auto builder = zv::shell::headless::make_builder(backend);
  builder.plugin(zv::shell::plugins::single_instance(
      [](const zv::shell::AppHandle&, std::vector<std::string>, std::string) {}));
  auto app = builder.build(zv::shell::headless::test_config(argv[1]));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 4;
  }
  return 3;
}
