#include "tools/assetgen/assetgen.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace zv::assetgen {
namespace {

constexpr std::size_t kLambda = 5;  // average keys per displacement bucket

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool try_key(const std::vector<std::string>& keys, std::uint64_t hash_key, PhfLayout& out) {
  const std::size_t n = keys.size();
  const std::size_t buckets_n = (n + kLambda - 1) / kLambda;
  std::vector<phf::Hashes> hashes;
  hashes.reserve(n);
  for (const auto& k : keys) hashes.push_back(phf::hash(k, hash_key));

  std::vector<std::vector<std::size_t>> buckets(buckets_n);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % buckets_n].push_back(i);
  std::vector<std::size_t> by_size(buckets_n);
  for (std::size_t i = 0; i < buckets_n; ++i) by_size[i] = i;
  std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  std::vector<std::size_t> slots(n, kFree);
  // Slots tried for the current bucket carry its generation, so a failed try
  // needs no clearing.
  std::vector<std::uint64_t> tried(n, 0);
  std::uint64_t generation = 0;
  std::vector<phf::Displacement> disps(buckets_n, {0, 0});
  std::vector<std::size_t> placed;

  for (std::size_t b : by_size) {
    const auto& bucket = buckets[b];
    bool done = bucket.empty();
    for (std::uint32_t d1 = 0; d1 < n && !done; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !done; ++d2) {
        ++generation;
        placed.clear();
        bool fits = true;
        for (std::size_t key_index : bucket) {
          const auto& h = hashes[key_index];
          std::size_t at = phf::displace(h.f1, h.f2, d1, d2) % n;
          if (slots[at] != kFree || tried[at] == generation) {
            fits = false;
            break;
          }
          tried[at] = generation;
          placed.push_back(at);
        }
        if (!fits) continue;
        disps[b] = {d1, d2};
        for (std::size_t i = 0; i < bucket.size(); ++i) slots[placed[i]] = bucket[i];
        done = true;
      }
    }
    if (!done) return false;
  }
  out.key = hash_key;
  out.disps = std::move(disps);
  out.order = std::move(slots);
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_page_script(std::string_view key) {
  return ends_with(key, ".js") || ends_with(key, ".mjs");
}

// A C++ literal of arbitrary bytes; octal escapes cannot swallow what follows.
std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

void emit_bytes(std::ostringstream& out, const std::string& name,
                std::span<const std::uint8_t> bytes) {
  out << "alignas(16) constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(bytes[i]) << ',';
  }
  out << "\n};\n";
}

void emit_disps(std::ostringstream& out, const std::string& name,
                const std::vector<phf::Displacement>& disps) {
  if (disps.empty()) return;
  out << "constexpr zv::phf::Displacement " << name << "[] = {";
  for (auto [d1, d2] : disps) out << "{" << d1 << "u, " << d2 << "u}, ";
  out << "};\n";
}

std::string span_of(const std::string& name, bool empty) {
  return empty ? "{}" : "std::span(" + name + ")";
}

}  // namespace

Result<PhfLayout> build_phf(const std::vector<std::string>& keys) {
  if (std::set<std::string>(keys.begin(), keys.end()).size() != keys.size()) {
    return err("duplicate keys");
  }
  if (keys.empty()) return PhfLayout{};
  std::uint64_t state = 0x5a52'4e56'4f52'4c58ULL;
  for (int attempt = 0; attempt < 100000; ++attempt) {
    PhfLayout layout;
    if (try_key(keys, splitmix64(state), layout)) return layout;
  }
  return err("no perfect-hash key found");
}

std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> data) {
  std::size_t size =
      std::max<std::size_t>(BrotliEncoderMaxCompressedSize(data.size()), data.size() + 1024);
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(), data.data(),
                             &size, out.data())) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string csp_sha256(std::span<const std::uint8_t> data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int len = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len)) +
         "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t after = pos + 7;
    if (after < low.size() && low[after] != '>' && low[after] != ' ' && low[after] != '\t' &&
        low[after] != '\n' && low[after] != '\r' && low[after] != '/') {
      pos = after;  // e.g. <scripts>, not a script element
      continue;
    }
    std::size_t open_end = low.find('>', after);
    if (open_end == std::string::npos) break;
    std::string_view attrs = std::string_view(low).substr(after, open_end - after);
    bool has_src = false;
    for (std::size_t a = attrs.find("src"); a != std::string_view::npos;
         a = attrs.find("src", a + 3)) {
      bool starts = a == 0 || attrs[a - 1] == ' ' || attrs[a - 1] == '\t' || attrs[a - 1] == '\n';
      std::size_t e = a + 3;
      while (e < attrs.size() && attrs[e] == ' ') ++e;
      if (starts && (e == attrs.size() || attrs[e] == '=' || attrs[e] == ' ' || attrs[e] == '/')) {
        has_src = true;
        break;
      }
    }
    std::size_t close = low.find("</script", open_end + 1);
    if (close == std::string::npos) break;
    if (!has_src) out.emplace_back(html.substr(open_end + 1, close - open_end - 1));
    pos = close + 8;
  }
  return out;
}

Result<Model> scan(const std::filesystem::path& dist) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) return err("not a folder: " + dist.string());
  std::vector<File> found;
  for (auto it = fs::recursive_directory_iterator(dist, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    File f;
    f.key = fs::relative(it->path(), dist).generic_string();
    f.key.insert(0, 1, '/');
    std::ifstream in(it->path(), std::ios::binary);
    f.raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return err("cannot read " + it->path().string());
    found.push_back(std::move(f));
  }
  if (ec) return err("cannot list " + dist.string() + ": " + ec.message());
  // A stable input order keeps the generated table the same between builds.
  std::sort(found.begin(), found.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::vector<std::string> keys;
  for (const auto& f : found) keys.push_back(f.key);
  auto layout = build_phf(keys);
  if (!layout) return err("file map: " + layout.error());

  Model model;
  model.files_key = layout->key;
  model.files_disps = layout->disps;
  for (std::size_t index : layout->order) {
    File f = std::move(found[index]);
    f.compressed = brotli_compress(f.raw);
    if (f.compressed.empty()) return err("brotli failed on " + f.key);
    if (is_page_script(f.key)) model.global_script_hashes.push_back(csp_sha256(f.raw));
    model.files.push_back(std::move(f));
  }

  std::vector<Page> pages;
  for (const auto& f : model.files) {
    if (!ends_with(f.key, ".html")) continue;
    Page p{f.key, {}};
    std::string_view html(reinterpret_cast<const char*>(f.raw.data()), f.raw.size());
    for (const auto& body : inline_scripts(html)) {
      p.script_hashes.push_back(
          csp_sha256({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}));
    }
    pages.push_back(std::move(p));
  }
  std::vector<std::string> page_keys;
  for (const auto& p : pages) page_keys.push_back(p.key);
  auto page_layout = build_phf(page_keys);
  if (!page_layout) return err("page map: " + page_layout.error());
  model.pages_key = page_layout->key;
  model.pages_disps = page_layout->disps;
  for (std::size_t index : page_layout->order) model.pages.push_back(std::move(pages[index]));
  return model;
}

std::string emit_cpp(const Model& model) {
  std::ostringstream out;
  out << "// Generated by zv-assetgen from the built front end; do not edit.\n"
         "#include <cstdint>\n#include <span>\n\n"
         "#include \"src/context/asset_table.hpp\"\n\n"
         "namespace vorlix::context {\nnamespace {\n\n";
  for (std::size_t i = 0; i < model.files.size(); ++i) {
    out << "// " << cpp_string(model.files[i].key) << " (" << model.files[i].raw.size()
        << " bytes)\n";
    emit_bytes(out, "kFile" + std::to_string(i), model.files[i].compressed);
  }
  if (!model.files.empty()) {
    out << "\nconstexpr std::pair<std::string_view, AssetBytes> kFiles[] = {\n";
    for (std::size_t i = 0; i < model.files.size(); ++i) {
      out << "    {" << cpp_string(model.files[i].key) << ", AssetBytes(kFile" << i << ")},\n";
    }
    out << "};\n";
  }
  emit_disps(out, "kFileDisps", model.files_disps);

  if (!model.global_script_hashes.empty()) {
    out << "\nconstexpr CspHash kGlobalHashes[] = {\n";
    for (const auto& h : model.global_script_hashes) {
      out << "    {CspHashKind::Script, " << cpp_string(h) << "},\n";
    }
    out << "};\n";
  }
  for (std::size_t i = 0; i < model.pages.size(); ++i) {
    if (model.pages[i].script_hashes.empty()) continue;
    out << "constexpr CspHash kPageHashes" << i << "[] = {\n";
    for (const auto& h : model.pages[i].script_hashes) {
      out << "    {CspHashKind::Script, " << cpp_string(h) << "},\n";
    }
    out << "};\n";
  }
  if (!model.pages.empty()) {
    out << "constexpr std::pair<std::string_view, std::span<const CspHash>> kPages[] = {\n";
    for (std::size_t i = 0; i < model.pages.size(); ++i) {
      out << "    {" << cpp_string(model.pages[i].key) << ", "
          << span_of("kPageHashes" + std::to_string(i), model.pages[i].script_hashes.empty())
          << "},\n";
    }
    out << "};\n";
  }
  emit_disps(out, "kPageDisps", model.pages_disps);

  out << "\n}  // namespace\n\nAssetTable embedded_asset_table() {\n  AssetTable t;\n";
  out << "  t.files.key = 0x" << std::hex << model.files_key << std::dec << "ULL;\n";
  out << "  t.files.disps = " << span_of("kFileDisps", model.files_disps.empty()) << ";\n";
  out << "  t.files.entries = " << span_of("kFiles", model.files.empty()) << ";\n";
  out << "  t.global_script_hashes = "
      << span_of("kGlobalHashes", model.global_script_hashes.empty()) << ";\n";
  out << "  t.page_script_hashes.key = 0x" << std::hex << model.pages_key << std::dec << "ULL;\n";
  out << "  t.page_script_hashes.disps = " << span_of("kPageDisps", model.pages_disps.empty())
      << ";\n";
  out << "  t.page_script_hashes.entries = " << span_of("kPages", model.pages.empty()) << ";\n";
  out << "  return t;\n}\n\n}  // namespace vorlix::context\n";
  return out.str();
}

}  // namespace zv::assetgen
