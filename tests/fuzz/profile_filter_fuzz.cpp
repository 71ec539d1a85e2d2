// The VPN profile filter: whatever the engine could read from the filter's
// output is on the allow list. The output is read here the way the engine
// reads a profile file, independently of the filter's own parser: lines in
// pieces of at most 256 bytes (255 inside a block), a NUL ending a piece's
// text, a block ended by the first piece that begins with its closing tag,
// a <connection> block re-read in pieces of 255 bytes with bytes lost
// between them.
#include <optional>
#include <string>
#include <vector>

#include "src/vpn/profile_filter.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

constexpr std::size_t kPiece = 255;  // what the engine's 256-byte buffer holds

bool c_space(char c) { return c == '\0' || c == ' ' || (c >= '\t' && c <= '\r'); }

// The engine's word splitting of one piece (a C string: a NUL ends it).
// None for a piece it rejects.
std::optional<std::vector<std::string>> engine_words(std::string_view piece) {
  piece = piece.substr(0, piece.find('\0'));
  std::vector<std::string> p;
  std::string parm;
  int state = 0;  // 0 between words, 1 "…", 2 bare, 4 '…'
  bool backslash = false;
  for (std::size_t i = 0; i <= piece.size(); ++i) {
    const char in = i < piece.size() ? piece[i] : '\0';
    char out = 0;
    if (!backslash && in == '\\' && state != 4) {
      backslash = true;
    } else {
      if (state == 0) {
        if (!c_space(in)) {
          if (in == ';' || in == '#') break;
          if (!backslash && in == '"') {
            state = 1;
          } else if (!backslash && in == '\'') {
            state = 4;
          } else {
            out = in;
            state = 2;
          }
        }
      } else if (state == 2) {
        if (!backslash && c_space(in))
          state = 3;
        else
          out = in;
      } else if (state == 1) {
        if (!backslash && in == '"')
          state = 3;
        else
          out = in;
      } else if (state == 4) {
        if (in == '\'')
          state = 3;
        else
          out = in;
      }
      if (state == 3) {
        p.push_back(std::exchange(parm, {}));
        state = 0;
      }
      if (backslash && out && !(out == '\\' || out == '"' || c_space(out))) return std::nullopt;
      backslash = false;
    }
    if (out) parm += out;
    if (p.size() >= 16) break;
  }
  if (state != 0) return std::nullopt;
  return p;
}

// How the engine cuts what it reads; the filter must hold for either
// reading seen in its releases.
struct Cuts {
  std::size_t line;     // a profile line: at most this many bytes, LF included
  std::size_t inline_;  // a line inside a block
  std::size_t lost;     // bytes lost where a <connection> line is cut at 255
};
constexpr Cuts kCuts[] = {{256, 255, 2}, {255, 255, 1}};

// A source of pieces: a file as fgets reads it, or a block's text as the
// engine's buffer parser reads it.
class Source {
 public:
  Source(std::string_view text, bool file, const Cuts& cuts)
      : text_(text), file_(file), cuts_(cuts) {
    if (!file_) text_ = text_.substr(0, text_.find('\0'));  // read as a C string
  }
  std::optional<std::string> next(bool in_block) {
    if (text_.empty()) return std::nullopt;
    if (file_) {
      std::size_t n = std::min(text_.size(), in_block ? cuts_.inline_ : cuts_.line);
      const auto lf = text_.substr(0, n).find('\n');
      if (lf != std::string_view::npos) n = lf + 1;
      std::string piece(text_.substr(0, n));
      text_.remove_prefix(n);
      return piece;
    }
    // Up to the line feed; a longer line yields 255 bytes and loses some.
    const auto lf = text_.find('\n');
    const std::size_t len = lf == std::string_view::npos ? text_.size() : lf;
    const bool cut = len > kPiece;
    std::string piece(text_.substr(0, std::min(len, kPiece)));
    text_.remove_prefix(std::min(text_.size(), cut ? kPiece + cuts_.lost : len + 1));
    piece += '\n';
    return piece;
  }
  const Cuts& cuts() const { return cuts_; }

 private:
  std::string_view text_;
  bool file_;
  Cuts cuts_;
};

struct Taken {
  std::vector<std::vector<std::string>> directives;
  std::vector<std::string> blocks;
  bool fatal = false;
};

void read_profile(Source& src, bool top, int depth, Taken& taken) {
  bool first = top;
  while (auto piece = src.next(false)) {
    std::string_view line = *piece;
    if (first && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    first = false;
    auto words = engine_words(line);
    if (!words || words->empty()) continue;  // a rejected line: read on, to see more
    std::string& name = (*words)[0];
    if (name.size() >= 3 && name.starts_with("--")) name.erase(0, 2);
    if (words->size() == 1 && name.size() >= 2 && name.front() == '<' && name.back() == '>') {
      const std::string tag = name.substr(1, name.size() - 2);
      const std::string close = "</" + tag + ">";
      std::string content;
      bool closed = false;
      while (auto inner = src.next(true)) {
        std::string_view t = *inner;
        while (!t.empty() && c_space(t.front()) && t.front() != '\0') t.remove_prefix(1);
        if (t.starts_with(close)) {
          closed = true;
          break;
        }
        content += std::string_view(*inner).substr(0, inner->find('\0'));
      }
      if (!closed) {
        taken.fatal = true;
        return;
      }
      taken.blocks.push_back(tag);
      if (tag == "connection" && depth < 2) {
        Source inner(content, false, src.cuts());
        read_profile(inner, false, depth + 1, taken);
      }
      continue;
    }
    taken.directives.push_back(std::move(*words));
  }
}

bool clean_text(std::string_view out) {
  std::size_t line = 0;
  for (char c : out) {
    if (c == '\n') {
      line = 0;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
    if (++line > vorlix::vpn::kProfileLineLimit) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zv::fuzz::text_of(data, size);
  const auto out = vorlix::vpn::sanitize_openvpn_config(text);
  if (!out) {
    ZV_FUZZ_CHECK(out.error().starts_with("VPN profile refused: "));
    return 0;
  }
  // Short lines of judged bytes only.
  ZV_FUZZ_CHECK(clean_text(*out));
  // Every directive and block the engine could take is allowed.
  for (const Cuts& cuts : kCuts) {
    Source src(*out, true, cuts);
    Taken taken;
    read_profile(src, true, 0, taken);
    ZV_FUZZ_CHECK(!taken.fatal);
    for (const auto& words : taken.directives)
      ZV_FUZZ_CHECK(!vorlix::vpn::dropped_directive(words));
    for (const auto& tag : taken.blocks) ZV_FUZZ_CHECK(vorlix::vpn::allowed_block(tag));
  }
  // What the filter writes it passes unchanged.
  const auto again = vorlix::vpn::sanitize_openvpn_config(*out);
  ZV_FUZZ_CHECK(again && *again == *out);
  return 0;
}
