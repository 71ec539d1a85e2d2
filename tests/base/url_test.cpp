#include "base/url.hpp"

#include <gtest/gtest.h>

namespace {

using zv::url::HostKind;
using zv::url::Url;

struct ParseCase {
  const char* input;
  const char* href;
  const char* hostname;
  HostKind kind;
  int port;  // -1: none written (or the default)
};

TEST(Url, ParsesAndNormalisesLikeABrowser) {
  const ParseCase cases[] = {
      // scheme and host lower-cased, default port dropped, dot segments resolved
      {"HTTPS://Portal.Example.COM:443/a/../b?x=1#top", "https://portal.example.com/b?x=1#top",
       "portal.example.com", HostKind::Domain, -1},
      {"http://example.com", "http://example.com/", "example.com", HostKind::Domain, -1},
      {"https://example.com:0080/", "https://example.com:80/", "example.com", HostKind::Domain, 80},
      {"ws://a.com:80", "ws://a.com/", "a.com", HostKind::Domain, -1},
      // lenient slashes and backslashes of special schemes, stripped controls
      {"http:example.com/x", "http://example.com/x", "example.com", HostKind::Domain, -1},
      {"http:\\\\\\a.com\\b", "http://a.com/b", "a.com", HostKind::Domain, -1},
      {"  ht\ttp://a.\ncom/  ", "http://a.com/", "a.com", HostKind::Domain, -1},
      // user info, the last '@' ends it
      {"https://user:pa ss@host.com:8080/p", "https://user:pa%20ss@host.com:8080/p", "host.com",
       HostKind::Domain, 8080},
      {"https://a@b@c.com/", "https://a%40b@c.com/", "c.com", HostKind::Domain, -1},
      // IPv4 in every form a browser accepts, always dotted decimal
      {"http://10.0.0.1:8443/x", "http://10.0.0.1:8443/x", "10.0.0.1", HostKind::Ipv4, 8443},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", HostKind::Ipv4, -1},
      {"http://0177.0.0.1", "http://127.0.0.1/", "127.0.0.1", HostKind::Ipv4, -1},
      {"http://4294967295", "http://255.255.255.255/", "255.255.255.255", HostKind::Ipv4, -1},
      {"http://1.2.3.4.", "http://1.2.3.4/", "1.2.3.4", HostKind::Ipv4, -1},
      {"http://%30.1.2.3", "http://0.1.2.3/", "0.1.2.3", HostKind::Ipv4, -1},
      // IPv6, compressed at the first longest zero run
      {"http://[1:0:0:2::3:0]", "http://[1::2:0:0:3:0]/", "[1::2:0:0:3:0]", HostKind::Ipv6, -1},
      {"http://[::ffff:1.2.3.4]:81", "http://[::ffff:102:304]:81/", "[::ffff:102:304]",
       HostKind::Ipv6, 81},
      {"http://[0:0:0:0:0:0:0:0]", "http://[::]/", "[::]", HostKind::Ipv6, -1},
      // internationalised names in their ASCII form
      {"http://münchen.de/", "http://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de", HostKind::Domain,
       -1},
      {"http://XN--MNCHEN-3YA.de", "http://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de",
       HostKind::Domain, -1},
      {"http://faß.de", "http://xn--fa-hia.de/", "xn--fa-hia.de", HostKind::Domain, -1},
      {"http://a\xE3\x80\x82"
       "b.com",
       "http://a.b.com/", "a.b.com", HostKind::Domain, -1},
      {"http://ex%41mple.com", "http://example.com/", "example.com", HostKind::Domain, -1},
      // percent-encoding per component (quote only in special queries)
      {"http://a/\xC3\xA4?q=\xC3\xA4 '\"<>#fr ag`",
       "http://a/%C3%A4?q=%C3%A4%20%27%22%3C%3E#fr%20ag%60", "a", HostKind::Domain, -1},
      {"foo://a/?q='x'", "foo://a/?q='x'", "a", HostKind::Opaque, -1},
      {"http://a/%2e%2E/b", "http://a/b", "a", HostKind::Domain, -1},
      {"http://a/b/%2e", "http://a/b/", "a", HostKind::Domain, -1},
      // other schemes: opaque host, no host, opaque path
      {"foo://Host:99/Path", "foo://Host:99/Path", "Host", HostKind::Opaque, 99},
      {"foo://", "foo://", "", HostKind::Empty, -1},
      {"mailto:Anna@Example.com", "mailto:Anna@Example.com", "", HostKind::None, -1},
      {"web+x:/.//p", "web+x:/.//p", "", HostKind::None, -1},
      {"other:/..", "other:/", "", HostKind::None, -1},
      // file URLs: empty host, localhost dropped, drive letters kept
      {"file:///C|/a/..", "file:///C:/", "", HostKind::Empty, -1},
      {"file://LocalHost/x", "file:///x", "", HostKind::Empty, -1},
      {"file:c:\\x\\y", "file:///c:/x/y", "", HostKind::Empty, -1},
      {"file://host/share", "file://host/share", "host", HostKind::Domain, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(u->href(), c.href);
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->host_kind(), c.kind);
    EXPECT_EQ(u->port() ? int(*u->port()) : -1, c.port);
    // A serialised URL parses back to itself.
    auto again = Url::parse(u->href());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->href(), u->href());
  }
}

TEST(Url, RefusesWhatABrowserRefuses) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "relative URL without a base"},
      {"//a.com", "relative URL without a base"},
      {"a.com", "relative URL without a base"},
      {"1http://a", "relative URL without a base"},
      {"https://", "empty host"},
      {"https:", "empty host"},
      {"https://user@/x", "empty host"},
      {"https://example.com:65536", "invalid port"},
      {"https://example.com:8a", "invalid port"},
      {"http://256.1.1.1", "invalid IPv4 address"},
      {"http://4294967296", "invalid IPv4 address"},
      {"http://1.2.3.4.5", "invalid IPv4 address"},
      {"http://foo.09", "invalid IPv4 address"},
      {"http://[1::2::3]", "invalid IPv6 address"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[::1]x", "invalid IPv6 address"},
      {"http://ex ample.com", "invalid domain character"},
      {"http://ex%2fmple.com", "invalid domain character"},
      {"http://a%00.com", "invalid domain character"},
      {"file://\xC3\xBC%00x/", "invalid domain character"},
      {"other://ex ample", "invalid domain character"},
      {"http://xn--zz.de", "invalid international domain name"},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    auto u = Url::parse(input);
    ASSERT_FALSE(u.ok()) << u->href();
    EXPECT_EQ(u.error(), error);
  }
}

TEST(Url, ComponentsPortsAndOrigin) {
  auto u = Url::parse("https://u:p@Host.example:8443/a%20b/c?x=1&y#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "u");
  EXPECT_EQ(u->password(), "p");
  EXPECT_EQ(u->pathname(), "/a%20b/c");
  EXPECT_EQ(u->query(), "x=1&y");
  EXPECT_EQ(u->fragment(), "frag");
  EXPECT_EQ(u->origin(), "https://host.example:8443");
  EXPECT_EQ(u->port_or_default(), 8443);

  auto bare = Url::parse("https://a.com");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->port_or_default(), 443);
  EXPECT_EQ(bare->query(), std::nullopt);
  EXPECT_EQ(bare->fragment(), std::nullopt);
  auto empty_query = Url::parse("https://a.com/?#");
  ASSERT_TRUE(empty_query.ok());
  EXPECT_EQ(empty_query->query(), "");
  EXPECT_EQ(empty_query->fragment(), "");

  EXPECT_EQ(Url::parse("foo://h:1/")->port_or_default(), 1);
  EXPECT_EQ(Url::parse("foo://h/")->port_or_default(), std::nullopt);
  EXPECT_EQ(Url::parse("foo://h/")->origin(), "null");
  EXPECT_EQ(zv::url::default_port("ftp"), 21);
  EXPECT_EQ(zv::url::default_port("file"), std::nullopt);
}

TEST(Url, FormUrlencodedBothWays) {
  zv::url::Pairs pairs = {{"scope", "openid email offline_access"},
                          {"redirect_uri", "http://127.0.0.1:5000/callback"},
                          {"login_hint", "anna+x@example.com"},
                          {"keep", "aZ09*-._"},
                          {"umlaut", "\xC3\xA4~!'()"}};
  const std::string encoded =
      "scope=openid+email+offline_access&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback"
      "&login_hint=anna%2Bx%40example.com&keep=aZ09*-._&umlaut=%C3%A4%7E%21%27%28%29";
  EXPECT_EQ(zv::url::form_urlencode(pairs), encoded);
  EXPECT_EQ(zv::url::form_urldecode(encoded), pairs);

  // Empty pieces skipped, missing '=' is an empty value, duplicates kept in
  // order, bad escapes kept, invalid UTF-8 replaced.
  zv::url::Pairs expected = {{"a", ""}, {"code", "1"}, {"code", "x y+z"}, {"p", "%zz\xEF\xBF\xBD"}};
  EXPECT_EQ(zv::url::form_urldecode("&a&&code=1&code=x+y%2Bz&p=%zz%FF"), expected);

  auto u = Url::parse("https://idp.example/realms/r/protocol/openid-connect/auth");
  ASSERT_TRUE(u.ok());
  u->set_query_pairs({{"response_type", "code"}, {"scope", "openid email"}});
  EXPECT_EQ(u->href(),
            "https://idp.example/realms/r/protocol/openid-connect/auth?response_type=code&scope="
            "openid+email");
  EXPECT_EQ(u->query_pairs(),
            (zv::url::Pairs{{"response_type", "code"}, {"scope", "openid email"}}));
  u->clear_query();
  EXPECT_EQ(u->href(), "https://idp.example/realms/r/protocol/openid-connect/auth");
}

}  // namespace
