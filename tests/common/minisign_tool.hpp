// Signing with Debian's minisign tool: a key pair made at run time in a
// private folder (without a password), signatures made by the real program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/common/temp_dir.hpp"

namespace zv::test {

class MinisignKeys {
 public:
  MinisignKeys();  // throws std::runtime_error when the tool fails
  ~MinisignKeys();
  MinisignKeys(const MinisignKeys&) = delete;
  MinisignKeys& operator=(const MinisignKeys&) = delete;

  // The two-line public-key file, and the standard base64 of it.
  const std::string& public_file() const { return public_file_; }
  std::string public_base64() const;

  // The signature file for `data`: prehashed unless `legacy`; with the
  // tool's default trusted comment when `trusted_comment` is empty.
  std::string sign(std::string_view data, bool legacy = false,
                   const std::string& trusted_comment = {}) const;

 private:
  TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
  std::string public_file_;
};

// The trusted comment a release's signing step writes: the product, the
// version and the build it is for ("zarn-vorlix 0.14.0 linux-x86_64"; the
// build defaults to this one's).
std::string release_comment(const std::string& version, const std::string& target = {});

// Standard base64 with padding.
std::string base64(std::string_view bytes);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace zv::test
