// The project's one URL helper: absolute URLs parsed and serialised by the
// WHATWG URL rules (what browsers do), plus application/x-www-form-urlencoded.
//
// Parsing normalises the way a browser does: scheme and special hosts in
// lower case, internationalised names in their ASCII (xn--) form via UTS #46,
// IPv4 hosts in dotted decimal (also from hex/octal/short forms), IPv6 hosts
// compressed, default ports dropped, "." and ".." path segments resolved,
// characters outside the allowed sets percent-encoded. Only absolute URLs are
// accepted (there is no base URL).
//
//   auto u = zv::url::Url::parse("HTTPS://Portal.Example.COM:443/a/../b?x=1#top");
//   if (!u) return zv::err("Invalid URL");          // u.error(): short English cause
//   u->href();            // "https://portal.example.com/b?x=1#top"
//   u->scheme();          // "https"
//   u->hostname();        // "portal.example.com"  (IPv6 in brackets: "[::1]")
//   u->host_kind();       // HostKind::Domain
//   u->port();            // nullopt: 443 is https's default and is dropped
//   u->port_or_default(); // 443
//   u->pathname();        // "/b"
//   u->query();           // "x=1"   (nullopt when the URL has no '?')
//   u->fragment();        // "top"   (nullopt when the URL has no '#')
//   u->origin();          // "https://portal.example.com"
//
//   Building a query:
//   u->set_query_pairs({{"scope", "openid email"}, {"redirect_uri", "http://127.0.0.1:5/cb"}});
//   // query: "scope=openid+email&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb"
//   zv::url::form_urlencode(pairs) gives the same text on its own (token request bodies).
//   zv::url::form_urldecode("a=1&b=x+y%21") -> {{"a","1"},{"b","x y!"}} (duplicates kept, in
//   order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace zv::url {

using Pairs = std::vector<std::pair<std::string, std::string>>;

enum class HostKind {
  None,    // no host at all (e.g. "mailto:x@y", "urn:a")
  Empty,   // present but empty (e.g. "file:///etc", "foo://")
  Domain,  // a (normalised, ASCII) domain name of a special scheme
  Ipv4,
  Ipv6,
  Opaque,  // the host of a non-special scheme, percent-encoded as written
};

// http, https, ws, wss, ftp, file.
bool is_special_scheme(std::string_view scheme);
// 80 for http and ws, 443 for https and wss, 21 for ftp; none for the rest.
std::optional<std::uint16_t> default_port(std::string_view scheme);

class Url {
 public:
  // Parses an absolute URL. The error text names the cause briefly, in
  // English (for example "relative URL without a base", "invalid port").
  static Result<Url> parse(std::string_view input);

  // The full serialisation.
  const std::string& href() const { return href_; }
  const std::string& scheme() const { return scheme_; }
  bool is_special() const { return is_special_scheme(scheme_); }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  bool has_host() const { return host_kind_ != HostKind::None; }
  HostKind host_kind() const { return host_kind_; }
  // The serialised host without port; empty when there is none.
  const std::string& hostname() const { return host_; }
  // The port as written, unless it was the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // port(), else the scheme's default port.
  std::optional<std::uint16_t> port_or_default() const;

  // The serialised path: "/a/b" or, for URLs like "mailto:x", the opaque text.
  std::string pathname() const;
  bool has_opaque_path() const { return opaque_path_; }
  // Without the leading '?' / '#'; nullopt when absent (an empty one is "").
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // "scheme://host[:port]" for http(s), ws(s) and ftp; "null" for others.
  std::string origin() const;

  // The query read as form-urlencoded pairs (empty when there is none).
  Pairs query_pairs() const;
  // Replaces the query by the form-urlencoded pairs (no query when empty).
  void set_query_pairs(const Pairs& pairs);
  // Removes the query (and nothing else).
  void clear_query();

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend class Parser;
  void reserialize();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // segments; one element for an opaque path
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// application/x-www-form-urlencoded serialisation: ASCII letters, digits and
// "*-._" stay, a space becomes '+', every other byte %XX (upper-case hex);
// name and value joined by '=', pairs by '&'.
std::string form_urlencode(const Pairs& pairs);
// One name or value encoded the same way.
std::string form_urlencode_component(std::string_view text);
// application/x-www-form-urlencoded parsing: empty pieces skipped, '+' is a
// space, %XX decoded, invalid UTF-8 replaced by U+FFFD; order and duplicates kept.
Pairs form_urldecode(std::string_view query);
// Decodes %XX escapes (malformed ones stay as they are); bytes, no UTF-8 check.
std::string percent_decode(std::string_view text);

}  // namespace zv::url
