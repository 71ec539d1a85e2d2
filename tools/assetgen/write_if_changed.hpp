/*
 * Replaces a file only when its text differs, through a temporary file beside it that is renamed
 * over the target.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/result.hpp"

namespace zv::assetgen {

// Leaves an unchanged output untouched, so nothing downstream recompiles.
inline Status write_if_changed(const std::filesystem::path& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file is not a match and goes on to be written.
    if (in && std::string(std::istreambuf_iterator<char>(in), {}) == text) return {};
  }
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing brings out buffered write errors while the old output is still in place.
    if (!out.flush()) return err("cannot write " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return err("cannot write " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace zv::assetgen
