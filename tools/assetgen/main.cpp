// zv-assetgen <built front-end folder> <output .cpp>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tools/assetgen/assetgen.hpp"
#include "tools/assetgen/write_if_changed.hpp"

// Scans the folder into a model, renders that as C++ and writes the result, stopping at the first
// failure. Exits with 2 for a wrong argument count and 1 for a later error.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zv-assetgen <front-end folder> <output.cpp>\n");
    return 2;
  }
  auto model = zv::assetgen::scan(argv[1]);
  if (!model) {
    std::fprintf(stderr, "zv-assetgen: %s\n", model.error().c_str());
    return 1;
  }
  bool has_page_shell = false;
  // Keys are paths below the folder with a leading slash, so /docs/index.html does not count.
  for (const auto& f : model->files) has_page_shell |= f.key == "/index.html";
  if (!has_page_shell) {
    std::fprintf(stderr, "zv-assetgen: %s holds no index.html\n", argv[1]);
    return 1;
  }
  if (auto st = zv::assetgen::write_if_changed(argv[2], zv::assetgen::emit_cpp(*model)); !st) {
    std::fprintf(stderr, "zv-assetgen: %s\n", st.error().c_str());
    return 1;
  }
  return 0;
}
