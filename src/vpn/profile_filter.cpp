#include "src/vpn/profile_filter.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "base/log.hpp"

namespace vorlix::vpn {
namespace {

constexpr std::string_view kTarget = "zarn_vorlix_lib::ccd";

// Set by the service itself; dropped by prefix without a warning.
constexpr std::array<std::string_view, 6> kServicePrefixes = {
    "resolv-retry",  "persist-key",           "persist-tun",
    "cryptoapicert", "ignore-unknown-option", "setenv opt"};

// Directives that run a program, load code or name a local file or folder
// whatever their arguments say.
constexpr std::array<std::string_view, 36> kAlwaysDropped = {
    // programs
    "up", "down", "route-up", "route-pre-down", "ipchange", "tls-verify", "learn-address",
    "client-connect", "client-disconnect", "auth-user-pass-verify", "tls-crypt-v2-verify",
    "iproute", "dns-updown", "script-security",
    // code
    "plugin", "engine", "providers", "pkcs11-providers",
    // the management port (the management-* family is matched by prefix)
    "management",
    // local files and folders
    "config", "log", "log-append", "status", "writepid", "cd", "chroot", "daemon", "tmp-dir",
    "capath", "dev-node", "replay-persist", "ifconfig-pool-persist", "client-config-dir",
    "tls-export-cert", "genkey", "auth-gen-token-secret"};

// Directives whose argument at `index` names a file unless it is one of
// `keeps` ("[inline]": the content follows in the profile itself). Without
// that argument the directive stays.
struct FileArgument {
  std::string_view name;
  std::size_t index;
  std::initializer_list<std::string_view> keeps;
};
constexpr std::string_view kInline = "[inline]";
const std::array<FileArgument, 16> kFileArguments = {{
    {"ca", 1, {kInline}},
    {"cert", 1, {kInline}},
    {"key", 1, {kInline}},
    {"extra-certs", 1, {kInline}},
    {"pkcs12", 1, {kInline}},
    {"dh", 1, {kInline, "none"}},
    {"tls-auth", 1, {kInline}},
    {"tls-crypt", 1, {kInline}},
    {"tls-crypt-v2", 1, {kInline}},
    {"secret", 1, {kInline}},
    {"crl-verify", 1, {kInline}},
    {"auth-user-pass", 1, {kInline}},
    {"askpass", 1, {kInline}},
    {"http-proxy-user-pass", 1, {kInline}},
    {"http-proxy", 3, {kInline, "auto", "auto-nct", "stdin"}},
    {"socks-proxy", 3, {kInline, "stdin"}},
}};

// A reader with a 256-byte line buffer takes a longer line as several, each
// read as a line of its own.
constexpr std::size_t kShortReaderLine = 255;

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode White_Space at the front, for the prefix comparison.
std::size_t space_len_front(std::string_view s) {
  static constexpr std::array<std::string_view, 19> kMulti = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
      "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  if (s.empty()) return 0;
  if (ascii_space(s.front())) return 1;
  for (auto m : kMulti)
    if (s.starts_with(m)) return m.size();
  return 0;
}

std::string_view trim_front(std::string_view s) {
  while (std::size_t n = space_len_front(s)) s.remove_prefix(n);
  return s;
}

// The directive's name: one leading "--" is optional, a byte-order mark
// before it is ignored.
std::string_view directive_name(std::string_view word) {
  while (word.starts_with("\xEF\xBB\xBF")) word.remove_prefix(3);
  if (word.size() >= 3 && word.starts_with("--")) word.remove_prefix(2);
  return word;
}

struct Verdict {
  bool drop = false;
  bool warn = false;
  std::string_view name;
};

Verdict judge(const std::vector<std::string>& words, std::string_view raw_line) {
  const std::string_view raw = trim_front(raw_line);
  for (auto p : kServicePrefixes)
    if (raw.starts_with(p)) return {true, false, p};
  if (words.empty()) return {};
  const std::string_view name = directive_name(words[0]);
  std::string joined(name);
  for (std::size_t i = 1; i < words.size(); ++i) (joined += ' ') += words[i];
  for (auto p : kServicePrefixes)
    if (std::string_view(joined).starts_with(p)) return {true, false, p};
  for (auto d : kAlwaysDropped)
    if (name == d) return {true, true, d};
  if (name.starts_with("management-")) return {true, true, "management"};
  for (const auto& f : kFileArguments) {
    if (name != f.name || words.size() <= f.index) continue;
    const std::string& arg = words[f.index];
    const bool kept =
        std::any_of(f.keeps.begin(), f.keeps.end(), [&](std::string_view k) { return arg == k; });
    if (!kept) return {true, true, f.name};
  }
  return {};
}

// A line the short reader takes as several: every piece is judged.
Verdict judge_line(std::string_view line) {
  Verdict v = judge(profile_words(line), line);
  for (std::size_t at = kShortReaderLine; !v.drop && at < line.size(); at += kShortReaderLine) {
    const std::string_view piece = line.substr(at, kShortReaderLine);
    v = judge(profile_words(piece), piece);
  }
  return v;
}

// The tag of a line that opens an inline block: one word "<tag>".
std::optional<std::string> block_tag(const std::vector<std::string>& words) {
  if (words.size() != 1) return std::nullopt;
  const std::string_view w = directive_name(words[0]);
  if (w.size() < 3 || w.front() != '<' || w.back() != '>') return std::nullopt;
  return std::string(w.substr(1, w.size() - 2));
}

bool closes(std::string_view line, const std::string& tag) {
  while (!line.empty() && ascii_space(line.front())) line.remove_prefix(1);
  return line.starts_with("</") && line.substr(2).starts_with(tag) &&
         line.substr(2 + tag.size()).starts_with(">");
}

enum class Block { Keep, Drop, Clean };

struct Open {
  std::string tag;
  Block kind;
};

}  // namespace

std::vector<std::string> profile_words(std::string_view line) {
  enum class State { Between, Plain, Double, Single };
  std::vector<std::string> words;
  std::string word;
  State state = State::Between;
  bool escaped = false;
  for (const char c : line) {
    if (c == '\0') break;  // the line ends at a NUL, as a C string does
    if (!escaped && c == '\\' && state != State::Single) {
      escaped = true;
      continue;
    }
    const bool esc = std::exchange(escaped, false);
    switch (state) {
      case State::Between:
        if (ascii_space(c)) break;
        if (c == '#' || c == ';') return words;  // a comment runs to the end
        if (!esc && c == '"') {
          state = State::Double;
        } else if (!esc && c == '\'') {
          state = State::Single;
        } else {
          word += c;
          state = State::Plain;
        }
        break;
      case State::Plain:
        if (!esc && ascii_space(c)) {
          words.push_back(std::exchange(word, {}));
          state = State::Between;
        } else {
          word += c;
        }
        break;
      case State::Double:
        if (!esc && c == '"') {
          words.push_back(std::exchange(word, {}));
          state = State::Between;
        } else {
          word += c;
        }
        break;
      case State::Single:
        if (c == '\'') {
          words.push_back(std::exchange(word, {}));
          state = State::Between;
        } else {
          word += c;
        }
        break;
    }
  }
  // An unclosed quote ends with the line.
  if (state != State::Between) words.push_back(std::move(word));
  return words;
}

std::optional<std::string_view> dropped_directive(const std::vector<std::string>& words) {
  Verdict v = judge(words, {});
  if (!v.drop) return std::nullopt;
  return v.name;
}

std::string sanitize_openvpn_config(std::string_view profile) {
  std::string out;
  bool first = true;
  std::vector<Open> blocks;
  auto keep = [&](std::string_view line) {
    if (!first) out += '\n';
    out.append(line);
    first = false;
  };
  auto dropped = [](const Verdict& v) {
    if (v.warn) zv::log::warn(kTarget, "[ccd] Removed directive {} from the VPN profile", v.name);
  };
  while (!profile.empty()) {
    const std::size_t lf = profile.find('\n');
    std::string_view line = profile.substr(0, lf);
    profile = lf == std::string_view::npos ? std::string_view{} : profile.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    if (!blocks.empty() && blocks.back().kind != Block::Clean) {
      // Inside a block only its closing tag counts.
      const Open& b = blocks.back();
      const bool kept = b.kind == Block::Keep;
      if (closes(line, b.tag)) blocks.pop_back();
      if (kept) keep(line);
      continue;
    }
    if (!blocks.empty() && closes(line, blocks.back().tag)) {
      blocks.pop_back();
      keep(line);
      continue;
    }
    const std::vector<std::string> words = profile_words(line);
    if (auto tag = block_tag(words)) {
      const Verdict v = judge({std::string(directive_name(*tag))}, {});
      const Block kind = v.drop ? Block::Drop : *tag == "connection" ? Block::Clean : Block::Keep;
      blocks.push_back({*tag, kind});
      if (v.drop) {
        dropped(v);
      } else {
        keep(line);
      }
      continue;
    }
    const Verdict v = judge_line(line);
    if (v.drop) {
      dropped(v);
      continue;
    }
    keep(line);
  }
  return out;
}

}  // namespace vorlix::vpn
