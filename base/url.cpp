// The URL parser and the Url it gives: one pass of the parser's state
// machine over the input (schemes, authority, path with its dot segments and
// Windows drive letters, query, fragment), then the Url's accessors and its
// serialisation. Hosts are read in url_host.cpp, encodings in url_encoding.cpp.
#include "base/url.hpp"

#include <cstdlib>

#include "base/detail/url_parts.hpp"

namespace zv::url {

using namespace parts;

namespace {

constexpr std::string_view kSpecial[] = {"ftp", "file", "http", "https", "ws", "wss"};

// ---- paths ----------------------------------------------------------------

bool is_drive_letter(std::string_view s, bool normalized) {
  // The "|" spelling counts only while the segment is still raw; stored paths carry ":" once the
  // Path state has rewritten it.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool is_single_dot(std::string_view s) {
  // The length test turns the prefix match into a whole match, so "%2ex" is an ordinary segment.
  // Upper-case "%2E" counts as a dot too.
  return s == "." || (s.size() == 3 && starts_with_ci(s, "%2e"));
}

bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  // Either dot may be the escaped one: ".%2e" or "%2e.".
  if (s.size() == 4) return starts_with_ci(s, ".%2e") || (starts_with_ci(s, "%2e") && s[3] == '.');
  if (s.size() == 6) return starts_with_ci(s, "%2e%2e");
  return false;
}

}  // namespace

// ---- the parser -------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view raw) {
    // Leading/trailing C0 controls and spaces go; tabs and newlines go everywhere.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    for (char c : raw.substr(b, e - b)) {
      if (c != '\t' && c != '\n' && c != '\r') in_ += c;
    }
  }

  Result<Url> run();

 private:
  enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // Bytes are read as 0 to 255, so -1 cannot be mistaken for one, and a zero byte inside the input
  // does not end it.
  static constexpr int kEof = -1;
  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }
  std::string_view remaining(std::size_t p) const {
    return p + 1 <= in_.size() ? std::string_view(in_).substr(p + 1) : std::string_view();
  }
  void shorten_path() {
    if (url_.scheme_ == "file" && url_.path_.size() == 1 && is_drive_letter(url_.path_[0], true))
      return;
    if (!url_.path_.empty()) url_.path_.pop_back();
  }

  // The input after the constructor's stripping; the positions in run() count bytes of this copy,
  // not of the raw text.
  std::string in_;
  Url url_;
};

// Each turn hands one byte to the current state. A state that leaves its byte for the next one
// does --p, which the loop's ++p cancels. The result is moved out of url_ at the end, so a Parser
// is good for one run.
Result<Url> Parser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  bool special = false;
  // The pointer runs one past the end so that every state sees the EOF.
  for (std::size_t p = 0;; ++p) {
    const int c = at(p);
    // special is false until the scheme has been read, and a backslash separates like a slash only
    // for special schemes.
    const bool backslash_sep = special && c == '\\';
    switch (state) {
      case State::SchemeStart:
        if (c != kEof && is_alpha(static_cast<char>(c))) {
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          return err("relative URL without a base");
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) ||
                          c == '+' || c == '-' || c == '.')) {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          // A moved-from string has no specified content, and the next states expect an empty
          // buffer.
          buffer.clear();
          special = is_special_scheme(url_.scheme_);
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // An opaque path is a single string kept in path_[0]; the element must exist before
            // the OpaquePath state appends to it.
            url_.opaque_path_ = true;
            url_.path_.assign(1, std::string());
            state = State::OpaquePath;
          }
        } else {
          return err("relative URL without a base");
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // A further "@" means that the one before belonged to the credentials, so it is put back
          // in escaped form ahead of the text gathered since. The last "@" before the host is the
          // one that divides.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first ":" splits name from password and is dropped; in "u:a:b@h" the second
            // one belongs to the password. The flag outlives this "@", so text up to a later one
            // still goes to the password.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            std::string& target = password_token_seen ? url_.password_ : url_.username_;
            encode_into(target, std::string_view(&ch, 1), Set::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || backslash_sep) {
          if (at_sign_seen && buffer.empty()) return err("empty host");
          // Goes back over the bytes gathered since the last "@", or since the start of the
          // authority, so that Host reads them again. The extra 1 makes up for the loop's ++p.
          // This needs the buffer to hold exactly the raw bytes, which it does because each "@"
          // empties it.
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // Inside brackets a ":" is part of the address, so in "[::1]:80" only the one after "]"
        // starts the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return err("empty host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::move(host).take_error();
          url_.host_kind_ = host->kind;
          url_.host_ = std::move(host->text);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || backslash_sep) {
          --p;
          if (special && buffer.empty()) return err("empty host");
          if (buffer.empty()) {
            url_.host_kind_ = HostKind::Empty;
            url_.host_.clear();
          } else {
            auto host = parse_host(buffer, !special);
            if (!host) return std::move(host).take_error();
            url_.host_kind_ = host->kind;
            url_.host_ = std::move(host->text);
          }
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (c != kEof && is_digit(static_cast<char>(c))) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || backslash_sep) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so the sum cannot overflow however long the text is;
              // leading zeros do no harm, and "00080" reads as 80.
              if (port > 65535) return err("invalid port");
            }
            auto def = default_port(url_.scheme_);
            if (def && *def == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return err("invalid port");
        }
        break;

      case State::File:
        url_.host_kind_ = HostKind::Empty;
        url_.host_.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer, false)) {
            // The drive letter stays in the buffer and becomes the first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url_.host_kind_ = HostKind::Empty;
            url_.host_.clear();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::move(host).take_error();
            if (host->text == "localhost") {
              url_.host_kind_ = HostKind::Empty;
              url_.host_.clear();
            } else {
              url_.host_kind_ = host->kind;
              url_.host_ = std::move(host->text);
            }
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || backslash_sep || c == '?' || c == '#') {
          const bool slash = c == '/' || backslash_sep;
          if (is_double_dot(buffer)) {
            shorten_path();
            // A ".." that ends the path leaves an empty segment for the closing slash: "/a/b/.."
            // gives "/a/", while "/a/b/../c" gives "/a/c".
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.path_.emplace_back();
          } else {
            // Only the first segment of a file path can be a drive, and it is stored with ":"
            // whichever way it was written.
            if (url_.scheme_ == "file" && url_.path_.empty() && is_drive_letter(buffer, false)) {
              buffer[1] = ':';
            }
            url_.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          encode_into(buffer, std::string_view(&in_[p], 1), Set::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          encode_into(url_.path_[0], std::string_view(&in_[p], 1), Set::C0);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          // Encoded in one go at the end because the query is gathered raw. query_ was set by the
          // state that saw the "?", so it can be dereferenced, and "h?" keeps an empty query that
          // differs from none.
          encode_into(*url_.query_, buffer, special ? Set::SpecialQuery : Set::Query);
          buffer.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) encode_into(*url_.fragment_, std::string_view(&in_[p], 1), Set::Fragment);
        break;
    }
    // The position counts as well as the byte: a state that stepped back at the end of the input
    // has p below the size here, so the next state still gets its turn with kEof.
    if (c == kEof && p >= in_.size()) break;
  }
  // "http://" with nothing after the slashes never reaches the host state.
  if (special && url_.scheme_ != "file" && url_.host_kind_ == HostKind::None) {
    return err("empty host");
  }
  url_.reserialize();
  return std::move(url_);
}

// ---- Url ----------------------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
  // An exact comparison, so the scheme must be in lower case, as the parser stores it.
  for (auto s : kSpecial) {
    if (s == scheme) return true;
  }
  return false;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<Url> Url::parse(std::string_view input) { return Parser(input).run(); }

std::optional<std::uint16_t> Url::port_or_default() const {
  // port_ is empty for a default port as well as for a scheme without one; only the latter still
  // gives nothing here.
  return port_ ? port_ : default_port(scheme_);
}

std::string Url::pathname() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& seg : path_) {
    out += '/';
    out += seg;
  }
  return out;
}

std::string Url::origin() const {
  // The listed schemes give scheme, host and any port that is not the default, without
  // credentials. The rest, file among them, give the text "null".
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_;
    if (port_) out.append(1, ':').append(std::to_string(*port_));
    return out;
  }
  return "null";
}

Pairs Url::query_pairs() const { return query_ ? form_urldecode(*query_) : Pairs{}; }

void Url::set_query_pairs(const Pairs& pairs) {
  if (pairs.empty()) {
    // No pairs means no query at all, so the "?" goes too.
    query_.reset();
  } else {
    query_ = form_urlencode(pairs);
  }
  reserialize();
}

void Url::clear_query() {
  query_.reset();
  reserialize();
}

// Rebuilds href_ from the parts. It must run after every change to one of them, or href_ would
// still show the old URL.
void Url::reserialize() {
  std::string out = scheme_ + ":";
  if (host_kind_ != HostKind::None) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      // An empty password loses its ":", so "u:@h" is written "u@h"; with both parts empty the "@"
      // goes too.
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_;
    if (port_) out.append(1, ':').append(std::to_string(*port_));
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "web+x:/.//p" from reading back as a host.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  href_ = std::move(out);
}

}  // namespace zv::url
