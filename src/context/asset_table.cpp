/*
 * Turns a request path into a response taken from the compressed front-end table. serve normalises
 * the path with request_asset_name, tries up to four keys through get_asset and brotli_decode, and
 * wraps the first one that decodes. An HTML result also gets a policy, which compose_csp builds
 * from the production text and the hashes listed for the key served. The lookups are const and
 * share only the constant table, so each request decompresses its file again.
 */
#include "src/context/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "src/context/app_context.hpp"

namespace vorlix::context {
namespace {

constexpr std::string_view kTarget = "zarn_vorlix_lib::assets";

// Gives -1 for a character that is no hex digit; percent_decode relies on this to test both digits
// before combining them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // An escape needs two hex digits: "%20" gives 2 * 16 + 0 = 32, a space. A malformed or cut-off
    // one such as "%zz" or "%4" is copied as it stands, and "+" stays a plus.
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
        hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decode(AssetBytes stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  // At least one byte, because the loop grows the buffer by doubling and zero would stay zero.
  std::vector<std::uint8_t> out(std::max<std::size_t>(stream.size(), 1));
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t written = 0;
  BrotliDecoderResult result;
  while (true) {
    std::size_t avail_out = out.size() - written;
    // Worked out again on each pass, since resize may have moved the buffer; written keeps the
    // position across the move.
    std::uint8_t* next_out = out.data() + written;
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    out.resize(out.size() * 2);
  }
  // Released before the checks so that both returns below are covered. Bytes left over after the
  // end of the stream also count as a failure.
  BrotliDecoderDestroyInstance(state);
  // A stream cut short asks for more input: it does not decode either.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<std::vector<std::uint8_t>> AssetLookup::get_asset(std::string_view key) const {
  const AssetBytes* stored = table_.files.get(key);
  if (stored == nullptr) return std::nullopt;
  return brotli_decode(*stored);
}

std::vector<std::pair<std::string_view, AssetBytes>> AssetLookup::iter_assets() const {
  return {table_.files.entries.begin(), table_.files.entries.end()};
}

std::vector<CspHash> AssetLookup::page_csp_hashes(std::string_view page_key) const {
  std::vector<CspHash> out(table_.global_script_hashes.begin(), table_.global_script_hashes.end());
  // A page without an entry of its own gets the global hashes alone.
  if (const auto* own = table_.page_script_hashes.get(page_key)) {
    out.insert(out.end(), own->begin(), own->end());
  }
  return out;
}

std::string request_asset_name(std::string_view path) {
  // The trailing slash goes before decoding and the leading one after it, so "/docs%2F" becomes
  // "docs/" while "%2Fapp.js" becomes "app.js".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string name = zv::text::utf8_lossy(percent_decode(path));
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (name.empty()) name = "index.html";
  return name;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},      {".ico", "image/x-icon"},      {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".json", "application/json"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"},    {".webp", "image/webp"},       {".jpg", "image/jpeg"},
  };
  // The comparison is case-sensitive: "/logo.PNG" gets the octet-stream type.
  for (auto [suffix, type] : kTypes) {
    if (ends_with(key, suffix)) return type;
  }
  return "application/octet-stream";
}

std::string compose_csp(std::string_view policy, std::span<const CspHash> hashes) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  std::size_t start = 0;
  // The "<=" allows a last pass with start equal to the size, as after a closing ";". That part is
  // empty, yields no name and is not stored.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    std::string_view part = policy.substr(start, end == policy.npos ? policy.npos : end - start);
    Directive d;
    std::size_t pos = 0;
    while (pos < part.size()) {
      std::size_t word_start = part.find_first_not_of(' ', pos);
      if (word_start == part.npos) break;
      std::size_t word_end = part.find(' ', word_start);
      std::string word(
          part.substr(word_start, word_end == part.npos ? part.npos : word_end - word_start));
      // The first word of a part is the directive's name; the words after it are its sources.
      if (d.name.empty())
        d.name = std::move(word);
      else
        d.sources.push_back(std::move(word));
      pos = word_end == part.npos ? part.size() : word_end;
    }
    if (!d.name.empty()) directives.push_back(std::move(d));
    if (end == policy.npos) break;
    start = end + 1;
  }
  // Appends one source. With "script-src 'self'" and the script hash 'sha256-A' the directive
  // becomes "script-src 'self' 'sha256-A'". A directive that is missing starts from 'self' and
  // takes nothing over from default-src.
  auto add = [&](std::string_view name, std::string_view source) {
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return d.name == name; });
    if (it == directives.end()) {
      directives.push_back(Directive{std::string(name), {}});
      // push_back may have moved the storage, so the iterator is taken afresh.
      it = directives.end() - 1;
    }
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
      it->sources.insert(it->sources.begin(), "'self'");
    }
    it->sources.emplace_back(source);
  };
  for (const CspHash& h : hashes) {
    add(h.kind == CspHashKind::Script ? "script-src" : "style-src", h.value);
  }
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) out += " " + s;
  }
  return out;
}

std::optional<ServedAsset> AssetLookup::serve(std::string_view path) const {
  const std::string name = request_asset_name(path);
  // For "/about/" the keys are "/about", "/about.html", "/about/index.html" and "/index.html", in
  // that order, so an exact file wins over a page.
  const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                    "/index.html"};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    const std::string& key = candidates[i];
    if (i > 0) zv::log::debug(kTarget, "[assets] {} not found, trying {}", candidates[i - 1], key);
    auto bytes = get_asset(key);
    // An unknown key and a stream that does not decode are treated alike: the next candidate is
    // tried.
    if (!bytes) continue;
    ServedAsset served{
        key, std::string(content_type_for(key)), {}, std::string(bytes->begin(), bytes->end())};
    // Type and policy follow the key found, not the path asked for: an unknown "/settings"
    // answered with "/index.html" is sent as text/html with that page's hashes.
    if (ends_with(key, ".html")) {
      served.headers.emplace_back("Content-Security-Policy",
                                  compose_csp(PRODUCTION_CSP, page_csp_hashes(key)));
    }
    return served;
  }
  zv::log::debug(kTarget, "[assets] no page shell to fall back to");
  return std::nullopt;
}

}  // namespace vorlix::context
