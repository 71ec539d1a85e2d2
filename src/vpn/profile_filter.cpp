#include "src/vpn/profile_filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

#include "base/log.hpp"

namespace vorlix::vpn {
namespace {

constexpr std::string_view kTarget = "zarn_vorlix_lib::ccd";

// Set by the service itself; dropped by prefix without a warning.
constexpr std::array<std::string_view, 6> kServicePrefixes = {
    "resolv-retry",  "persist-key",           "persist-tun",
    "cryptoapicert", "ignore-unknown-option", "setenv opt"};

// What a client profile needs; every other directive goes.
// clang-format off
constexpr auto kAllowed = std::to_array<std::string_view>({
    // the connection
    "client", "tls-client", "pull", "remote", "remote-random", "remote-random-hostname", "proto",
    "port", "rport", "nobind", "float", "dev", "dev-type", "topology", "tun-ipv6",
    "connect-retry", "connect-retry-max", "connect-timeout", "server-poll-timeout",
    "explicit-exit-notify", "http-proxy", "http-proxy-option", "http-proxy-user-pass",
    "socks-proxy",
    // keys, certificates, credentials
    "ca", "cert", "key", "extra-certs", "pkcs12", "dh", "tls-auth", "tls-crypt", "tls-crypt-v2",
    "secret", "key-direction", "crl-verify", "auth-user-pass", "auth-nocache", "auth-retry",
    "static-challenge",
    // the crypto
    "cipher", "data-ciphers", "data-ciphers-fallback", "ncp-ciphers", "auth", "tls-version-min",
    "tls-version-max", "tls-cipher", "tls-ciphersuites", "tls-groups", "tls-cert-profile",
    "ecdh-curve", "remote-cert-tls", "remote-cert-ku", "remote-cert-eku", "verify-x509-name",
    "ns-cert-type", "reneg-sec", "reneg-bytes", "reneg-pkts", "hand-window", "tran-window",
    "tls-timeout", "tls-exit", "replay-window", "mute-replay-warnings",
    // routes and DNS
    "route", "route-ipv6", "route-gateway", "route-metric", "route-delay", "route-nopull",
    "redirect-gateway", "redirect-private", "block-ipv6", "dhcp-option", "dns",
    "block-outside-dns", "register-dns", "pull-filter", "allow-pull-fqdn", "ifconfig-nowarn",
    // keep-alive
    "keepalive", "ping", "ping-restart", "ping-exit", "ping-timer-rem", "inactive",
    "persist-remote-ip",
    // MTU and buffers
    "tun-mtu", "tun-mtu-extra", "link-mtu", "mssfix", "fragment", "mtu-disc", "sndbuf", "rcvbuf",
    "txqueuelen", "fast-io",
    // compression
    "comp-lzo", "compress", "allow-compression",
    // the log and what the server is told
    "verb", "mute", "setenv", "push-peer-info",
});
// clang-format on

// Allowed directives whose argument at `index` names a file unless it is
// one of `keeps`. Without that argument the directive stays. "[inline]" as a
// word is a file name to the engine like any other (only the block form is
// inline): it stays only where the engine reads the block `block` of the
// same profile instead, which for most directives means a block that comes
// later (the last one given counts), and for http-proxy one anywhere in the
// same scope (its credentials block wins over its file argument).
struct FileArgument {
  std::string_view name;
  std::size_t index;
  std::initializer_list<std::string_view> keeps;
  std::string_view block;  // empty: "[inline]" never stays
  bool block_anywhere = false;
};
constexpr std::string_view kInline = "[inline]";
const std::array<FileArgument, 15> kFileArguments = {{
    {"ca", 1, {}, "ca"},
    {"cert", 1, {}, "cert"},
    {"key", 1, {}, "key"},
    {"extra-certs", 1, {}, "extra-certs"},
    {"pkcs12", 1, {}, "pkcs12"},
    {"dh", 1, {"none"}, "dh"},
    {"tls-auth", 1, {}, "tls-auth"},
    {"tls-crypt", 1, {}, "tls-crypt"},
    {"tls-crypt-v2", 1, {}, "tls-crypt-v2"},
    {"secret", 1, {}, "secret"},
    {"crl-verify", 1, {}, "crl-verify"},
    {"auth-user-pass", 1, {}, "auth-user-pass"},
    {"http-proxy-user-pass", 1, {}, "http-proxy-user-pass"},
    {"http-proxy", 3, {"auto", "auto-nct", "stdin"}, "http-proxy-user-pass", true},
    {"socks-proxy", 3, {"stdin"}, {}},
}};

// The protocols `proto` and a `remote`'s fourth word may name: those of a
// client that connects out (a server protocol would have the root engine
// listen on every address).
constexpr auto kProtocols =
    std::to_array<std::string_view>({"udp", "udp4", "udp6", "tcp", "tcp4", "tcp6", "tcp-client"});

// The highest log level the engine may be given: from 7 on it logs the data
// channel's keys.
constexpr unsigned kMaxVerb = 4;

// A plain decimal `verb` value (up to 9 digits), or none.
std::optional<unsigned> verb_value(std::string_view word) {
  if (word.empty() || word.size() > 9 ||
      !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned v = 0;
  for (char c : word) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// The variables `setenv` may set: those the server is told about. Anything
// else would reach the environment of whatever program the service runs.
bool allowed_variable(std::string_view name) {
  if (name == "CLIENT_CERT" || name == "FRIENDLY_NAME" || name == "PUSH_PEER_INFO") return true;
  if (!name.starts_with("UV_") || name.size() == 3) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// What an inline block holds.
enum class Content { Pem, StaticKey, Base64, Credentials, Connection };

struct BlockKind {
  std::string_view tag;
  Content content;
  std::initializer_list<std::string_view> labels;  // of the PEM objects
};
const std::initializer_list<std::string_view> kCertificates = {"CERTIFICATE", "TRUSTED CERTIFICATE",
                                                               "X509 CERTIFICATE"};
const std::array<BlockKind, 14> kBlocks = {{
    {"ca", Content::Pem, kCertificates},
    {"cert", Content::Pem, kCertificates},
    {"extra-certs", Content::Pem, kCertificates},
    {"key",
     Content::Pem,
     {"PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY",
      "DSA PRIVATE KEY", "EC PARAMETERS"}},
    {"crl-verify", Content::Pem, {"X509 CRL"}},
    {"dh", Content::Pem, {"DH PARAMETERS", "X9.42 DH PARAMETERS"}},
    {"tls-crypt-v2", Content::Pem, {"OpenVPN tls-crypt-v2 client key"}},
    {"secret", Content::StaticKey, {"OpenVPN Static key V1"}},
    {"tls-auth", Content::StaticKey, {"OpenVPN Static key V1"}},
    {"tls-crypt", Content::StaticKey, {"OpenVPN Static key V1"}},
    {"pkcs12", Content::Base64, {}},
    {"auth-user-pass", Content::Credentials, {}},
    {"http-proxy-user-pass", Content::Credentials, {}},
    {"connection", Content::Connection, {}},
}};

const BlockKind* block_kind(std::string_view tag) {
  for (const auto& b : kBlocks)
    if (b.tag == tag) return &b;
  return nullptr;
}

// The engine's white space (C isspace).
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

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

bool service_prefixed(std::string_view text) {
  return std::any_of(kServicePrefixes.begin(), kServicePrefixes.end(),
                     [&](std::string_view p) { return text.starts_with(p); });
}

// The directive's name: one leading "--" is optional.
std::string_view directive_name(std::string_view word) {
  if (word.size() >= 3 && word.starts_with("--")) word.remove_prefix(2);
  return word;
}

struct Verdict {
  bool drop = false;
  bool warn = false;
  std::string_view name;
  // Kept by its "[inline]" word: the block the profile must hold for it.
  const FileArgument* needs_block = nullptr;
  bool lower_verb = false;  // written as "verb 4"
};

Verdict judge(const std::vector<std::string>& words) {
  if (words.empty()) return {};
  const std::string_view name = directive_name(words[0]);
  std::string joined(name);
  for (std::size_t i = 1; i < words.size(); ++i) (joined += ' ') += words[i];
  for (auto p : kServicePrefixes)
    if (std::string_view(joined).starts_with(p)) return {true, false, p};
  if (std::find(kAllowed.begin(), kAllowed.end(), name) == kAllowed.end())
    return {true, true, name};
  Verdict kept;
  for (const auto& f : kFileArguments) {
    if (name != f.name || words.size() <= f.index) continue;
    const std::string& arg = words[f.index];
    if (arg == kInline && !f.block.empty()) {
      kept.needs_block = &f;
      continue;
    }
    if (std::none_of(f.keeps.begin(), f.keeps.end(), [&](std::string_view k) { return arg == k; }))
      return {true, true, f.name};
  }
  const auto client_protocol = [](std::string_view p) {
    return std::find(kProtocols.begin(), kProtocols.end(), p) != kProtocols.end();
  };
  if ((name == "proto" && words.size() > 1 && !client_protocol(words[1])) ||
      (name == "remote" && words.size() > 3 && !client_protocol(words[3])))
    return {true, true, name};
  if (name == "verb" && words.size() > 1) {
    const auto level = verb_value(words[1]);
    if (!level) return {true, true, name};
    kept.lower_verb = *level > kMaxVerb;
  }
  if (name == "setenv" && (words.size() < 2 || !allowed_variable(words[1])))
    return {true, true, name};
  return kept;
}

// A word as the engine reads it back: bare when it can be, else in double
// quotes with backslash and quote escaped.
void append_word(std::string& out, std::string_view w) {
  const bool bare = !w.empty() && w.front() != '#' && w.front() != ';' &&
                    w.find_first_of(" \t\"'\\") == std::string_view::npos;
  if (bare) {
    out += w;
    return;
  }
  out += '"';
  for (char c : w) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

std::string canonical(std::string_view name, const std::vector<std::string>& words) {
  std::string line(name);
  for (std::size_t i = 1; i < words.size(); ++i) {
    line += ' ';
    append_word(line, words[i]);
  }
  return line;
}

struct Line {
  std::size_t number;
  std::string_view text;
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back({++number, line});
  }
  return lines;
}

struct Refusal {
  std::string reason;
  std::string directive;  // for the log
};

// The first word of a line as far as the log may show it.
std::string log_name(std::string_view text) {
  text = trim_ascii(text);
  std::string name;
  for (char c : text.substr(0, 40)) {
    if (ascii_space(c)) break;
    const auto u = static_cast<unsigned char>(c);
    name += u < 0x20 || u == 0x7f ? '?' : c;
  }
  return name;
}

// What the engine cannot take as one line: a longer line it reads in
// pieces, each judged as a line of its own; a NUL ends a line early there.
std::optional<std::string> line_fault(const Line& line) {
  if (line.text.size() > kProfileLineLimit)
    return fmt::format("line {} is longer than {} bytes", line.number, kProfileLineLimit);
  for (char c : line.text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f)
      return fmt::format("line {} holds a control byte", line.number);
  }
  return std::nullopt;
}

// The label of a "-----BEGIN X-----" (or END) line.
std::optional<std::string_view> armor(std::string_view line, std::string_view what) {
  const std::string head = "-----" + std::string(what) + " ";
  if (!line.starts_with(head) || !line.ends_with("-----") || line.size() < head.size() + 5 + 1)
    return std::nullopt;
  return line.substr(head.size(), line.size() - head.size() - 5);
}

bool all_of_chars(std::string_view s, bool (*ok)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), ok);
}
bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}
bool hex_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "Proc-Type: 4,ENCRYPTED": a header of an encrypted PEM key.
bool pem_header(std::string_view line) {
  const std::size_t colon = line.find(": ");
  if (colon == 0 || colon == std::string_view::npos) return false;
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// PEM objects of the block's labels (a static key: hex lines); text around
// the objects is not passed on.
bool judge_armored(const BlockKind& kind, std::span<const Line> lines,
                   std::vector<std::string>& out) {
  const bool hex = kind.content == Content::StaticKey;
  std::optional<std::string_view> label;
  bool body = false;
  std::size_t objects = 0;
  for (const Line& l : lines) {
    const std::string_view t = trim_ascii(l.text);
    if (!label) {
      if (auto begin = armor(t, "BEGIN")) {
        if (std::find(kind.labels.begin(), kind.labels.end(), *begin) == kind.labels.end())
          return false;
        label = begin;
        body = false;
        out.emplace_back(t);
      }
      continue;
    }
    if (auto end = armor(t, "END")) {
      if (*end != *label) return false;
      label.reset();
      ++objects;
      out.emplace_back(t);
    } else if (all_of_chars(t, hex ? hex_char : base64_char)) {
      body = true;
      out.emplace_back(t);
    } else if (!hex && !body && (t.empty() || pem_header(t))) {
      out.emplace_back(t);
    } else {
      return false;
    }
  }
  return !label && objects > 0 && (!hex || objects == 1);
}

bool judge_content(const BlockKind& kind, std::span<const Line> lines,
                   std::vector<std::string>& out) {
  switch (kind.content) {
    case Content::Pem:
    case Content::StaticKey:
      return judge_armored(kind, lines, out);
    case Content::Base64: {
      std::size_t kept = 0;
      for (const Line& l : lines) {
        const std::string_view t = trim_ascii(l.text);
        if (t.empty()) continue;
        if (!all_of_chars(t, base64_char)) return false;
        out.emplace_back(t);
        ++kept;
      }
      return kept > 0;
    }
    case Content::Credentials:
      // A user name and a password, taken as they stand.
      if (lines.empty() || lines.size() > 2) return false;
      for (const Line& l : lines) out.emplace_back(l.text);
      return true;
    case Content::Connection:
      break;
  }
  return false;
}

// Where the engine ends a block: the first line whose text after leading
// white space begins with the closing tag.
bool closes(std::string_view line, std::string_view close_tag) {
  while (!line.empty() && ascii_space(line.front())) line.remove_prefix(1);
  return line.starts_with(close_tag);
}

class Writer {
 public:
  std::vector<std::string> out;
  Refusal refusal;

  // False when the profile is refused; `refusal` says why.
  bool write(std::span<const Line> lines, bool in_connection) {
    const std::vector<ScopeBlock> blocks = blocks_of(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Line& line = lines[i];
      if (auto fault = line_fault(line)) return refuse(std::move(*fault), log_name(line.text));
      if (service_prefixed(trim_front(line.text))) continue;
      const auto words = profile_words(line.text);
      if (!words)
        return refuse(fmt::format("line {} cannot be read", line.number), log_name(line.text));
      if (words->empty()) {
        // A blank line stays; a comment does not.
        if (trim_ascii(line.text).empty()) out.emplace_back();
        continue;
      }
      const std::string_view name = directive_name((*words)[0]);
      if (words->size() == 1 && name.size() >= 2 && name.front() == '<' && name.back() == '>') {
        if (!block(lines, i, name.substr(1, name.size() - 2), in_connection)) return false;
        continue;
      }
      Verdict v = judge(*words);
      if (!v.drop && v.needs_block && !block_read(blocks, *v.needs_block, i))
        v = {true, true, v.needs_block->name};
      if (v.drop) {
        if (v.warn)
          zv::log::warn(kTarget, "[ccd] Removed directive {} from the VPN profile", v.name);
        continue;
      }
      if (v.lower_verb) {
        zv::log::warn(kTarget, "[ccd] Lowered verb {} to {} in the VPN profile", (*words)[1],
                      kMaxVerb);
        out.push_back(fmt::format("verb {}", kMaxVerb));
        continue;
      }
      std::string written = canonical(name, *words);
      if (written.size() > kProfileLineLimit)
        return refuse(fmt::format("line {} is longer than {} bytes once quoted", line.number,
                                  kProfileLineLimit),
                      std::string(name));
      out.push_back(std::move(written));
    }
    return true;
  }

 private:
  struct ScopeBlock {
    std::size_t line;  // index of its opening line
    std::string tag;
  };

  // The blocks opened at this level of `lines` (not inside another block),
  // found as block() finds them; what block() would refuse is refused there.
  static std::vector<ScopeBlock> blocks_of(std::span<const Line> lines) {
    std::vector<ScopeBlock> found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (line_fault(lines[i])) break;
      const auto words = profile_words(lines[i].text);
      if (!words || words->size() != 1) continue;
      const std::string_view name = directive_name((*words)[0]);
      if (name.size() < 2 || name.front() != '<' || name.back() != '>') continue;
      const std::string tag(name.substr(1, name.size() - 2));
      const std::string close_tag = "</" + tag + ">";
      std::size_t end = i + 1;
      while (end < lines.size() && !closes(lines[end].text, close_tag)) ++end;
      found.push_back({i, tag});
      i = end;
    }
    return found;
  }

  // Whether the engine reads the block `f` names rather than a file called
  // "[inline]" for the directive at `line`.
  static bool block_read(const std::vector<ScopeBlock>& blocks, const FileArgument& f,
                         std::size_t line) {
    return std::any_of(blocks.begin(), blocks.end(), [&](const ScopeBlock& b) {
      return b.tag == f.block && (f.block_anywhere || b.line > line);
    });
  }

  // The block opened at lines[i]; i ends on its closing line.
  bool block(std::span<const Line> lines, std::size_t& i, std::string_view tag,
             bool in_connection) {
    const Line& open = lines[i];
    const std::string shown = "<" + log_name(tag) + ">";
    const BlockKind* kind = block_kind(tag);
    if (!kind || (in_connection && kind->content == Content::Connection))
      return refuse(fmt::format("line {} opens a block that is not allowed", open.number), shown);
    const std::string close_tag = "</" + std::string(tag) + ">";
    std::size_t end = i + 1;
    for (; end < lines.size(); ++end) {
      // A long line would reach the engine in pieces, each of which may close.
      if (auto fault = line_fault(lines[end])) return refuse(std::move(*fault), shown);
      if (closes(lines[end].text, close_tag)) break;
    }
    if (end == lines.size())
      return refuse(fmt::format("the block opened at line {} is not closed", open.number), shown);
    const std::span<const Line> content = lines.subspan(i + 1, end - i - 1);
    out.push_back("<" + std::string(tag) + ">");
    if (kind->content == Content::Connection) {
      if (!write(content, true)) return false;
    } else if (!judge_content(*kind, content, out)) {
      return refuse(fmt::format("the block opened at line {} does not hold what {} takes",
                                open.number, shown),
                    shown);
    }
    out.push_back(close_tag);
    i = end;
    return true;
  }

  bool refuse(std::string reason, std::string directive) {
    refusal = {std::move(reason), std::move(directive)};
    return false;
  }
};

}  // namespace

std::optional<std::vector<std::string>> profile_words(std::string_view line) {
  enum class State { Initial, Unquoted, Double, Single };
  // The engine reads at most this many words of a line.
  constexpr std::size_t kMaxWords = 16;
  std::vector<std::string> words;
  std::string word;
  State state = State::Initial;
  bool backslash = false;
  // The end of the line counts as a NUL, as does a NUL inside it.
  for (std::size_t at = 0; at <= line.size(); ++at) {
    const char in = at < line.size() ? line[at] : '\0';
    const bool space = in == '\0' || ascii_space(in);
    char out = '\0';
    if (!backslash && in == '\\' && state != State::Single) {
      backslash = true;
    } else {
      bool done = false;
      switch (state) {
        case State::Initial:
          if (space) break;
          if (in == '#' || in == ';') return words;  // a comment runs to the end
          if (!backslash && in == '"') {
            state = State::Double;
          } else if (!backslash && in == '\'') {
            state = State::Single;
          } else {
            out = in;
            state = State::Unquoted;
          }
          break;
        case State::Unquoted:
          if (!backslash && space)
            done = true;
          else
            out = in;
          break;
        case State::Double:
          if (!backslash && in == '"')
            done = true;
          else
            out = in;
          break;
        case State::Single:
          if (in == '\'')
            done = true;
          else
            out = in;
          break;
      }
      if (done) {
        words.push_back(std::exchange(word, {}));
        state = State::Initial;
      }
      // Only a backslash, a quote or a blank may be escaped.
      if (backslash && out != '\0' && out != '\\' && out != '"' && !ascii_space(out))
        return std::nullopt;
      backslash = false;
    }
    if (out != '\0') word += out;
    if (words.size() >= kMaxWords) break;
    if (in == '\0') break;
  }
  if (state != State::Initial) return std::nullopt;  // an unclosed quote, a final backslash
  return words;
}

std::optional<std::string_view> dropped_directive(const std::vector<std::string>& words) {
  const Verdict v = judge(words);
  if (v.lower_verb) return directive_name(words[0]);
  if (!v.drop) return std::nullopt;
  return v.name;
}

bool allowed_block(std::string_view tag) { return block_kind(tag) != nullptr; }

zv::Result<std::string> sanitize_openvpn_config(std::string_view profile) {
  std::vector<Line> lines = split_lines(profile);
  // The engine skips a byte-order mark at the start of the text.
  if (!lines.empty() && lines[0].text.starts_with("\xEF\xBB\xBF")) lines[0].text.remove_prefix(3);
  Writer writer;
  if (!writer.write(lines, false)) {
    zv::log::warn(kTarget, "[ccd] VPN profile refused at {}: {}", writer.refusal.directive,
                  writer.refusal.reason);
    return zv::err("VPN profile refused: " + writer.refusal.reason);
  }
  // Blank lines at the end would not survive the missing final line feed.
  while (!writer.out.empty() && writer.out.back().empty()) writer.out.pop_back();
  std::string out;
  for (std::size_t i = 0; i < writer.out.size(); ++i) {
    if (i) out += '\n';
    out += writer.out[i];
  }
  return out;
}

}  // namespace vorlix::vpn
