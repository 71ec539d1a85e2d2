// Build-time generator of the embedded front-end table: reads a built front
// end folder, compresses every file, hashes the page scripts, finds a
// perfect-hash key and writes the table as C++.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/phf.hpp"
#include "base/result.hpp"

namespace zv::assetgen {

// A perfect-hash layout for a key list: slot i holds keys[order[i]].
struct PhfLayout {
  std::uint64_t key = 0;
  std::vector<phf::Displacement> disps;
  std::vector<std::size_t> order;
};

// Searches hash keys in a fixed sequence, so the same key list always gives
// the same layout. Fails only when the keys are not distinct.
Result<PhfLayout> build_phf(const std::vector<std::string>& keys);

std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> data);

// "'sha256-<base64>'" of the bytes, the form a policy source takes.
std::string csp_sha256(std::span<const std::uint8_t> data);

// Bodies of the <script> elements without a src attribute.
std::vector<std::string> inline_scripts(std::string_view html);

struct File {
  std::string key;  // "/" + path below the folder
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> compressed;
};

struct Page {
  std::string key;
  std::vector<std::string> script_hashes;  // of its inline scripts
};

struct Model {
  std::vector<File> files;  // in slot order
  std::uint64_t files_key = 0;
  std::vector<phf::Displacement> files_disps;
  std::vector<std::string> global_script_hashes;  // one per page-script module
  std::vector<Page> pages;                        // in slot order
  std::uint64_t pages_key = 0;
  std::vector<phf::Displacement> pages_disps;
};

Result<Model> scan(const std::filesystem::path& dist);

// C++ source defining vorlix::embedded_asset_table().
std::string emit_cpp(const Model& model);

}  // namespace zv::assetgen
