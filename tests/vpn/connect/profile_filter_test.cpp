// The profile cleaning read as the profile syntax reads a line: every
// spelling of a dropped directive goes, everything the tunnel needs stays.
#include "src/vpn/profile_filter.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace vorlix::testing {
using namespace vorlix::vpn;
namespace {

using Words = std::vector<std::string>;

TEST(ProfileWords, SplitAsTheProfileSyntaxDoes) {
  struct Case {
    std::string line;
    Words words;
  };
  const std::vector<Case> cases = {
      {"remote vpn.example 1194 udp", {"remote", "vpn.example", "1194", "udp"}},
      {"setenv\topt\t\tblock-outside-dns", {"setenv", "opt", "block-outside-dns"}},
      {"  \"persist-key\"  ", {"persist-key"}},
      {"'up' '/bin/sh -c x'", {"up", "/bin/sh -c x"}},
      {R"(up "a \"b\" c")", {"up", R"(a "b" c)"}},
      {R"(u\p a\ b)", {"up", "a b"}},
      {R"('a\b')", {R"(a\b)"}},  // no escapes between single quotes
      {"\"up\"x", {"up", "x"}},
      {"route 10.0.0.0 255.0.0.0 # office", {"route", "10.0.0.0", "255.0.0.0"}},
      {"; plugin x", {}},
      {"#up", {}},
      {"", {}},
      {"up \"unclosed", {"up", "unclosed"}},
      {std::string("remote a\0up x", 13), {"remote", "a"}},
      {"dev tun\rup x", {"dev", "tun", "up", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(profile_words(c.line), c.words);
  }
}

// Each row one profile line; `dropped` the directive named in the warning
// (empty: the line stays; "-": dropped without a warning).
TEST(ProfileFilter, DropsEverySpellingOfTheDroppedDirectives) {
  struct Case {
    std::string line;
    std::string dropped;
  };
  const std::vector<Case> cases = {
      // The service's own six, however written.
      {"persist-key", "-"},
      {"--persist-key", "-"},
      {"\"persist-key\"", "-"},
      {"'persist-tun'", "-"},
      {"setenv\topt block-outside-dns", "-"},
      {"setenv   opt x", "-"},
      {"--setenv opt x", "-"},
      {"resolv-retry infinite", "-"},
      {"--cryptoapicert \"SUBJ:x\"", "-"},
      {"ignore-unknown-option up", "-"},
      // Programs.
      {"script-security 2", "script-security"},
      {"up /tmp/x.sh", "up"},
      {"--up /tmp/x.sh", "up"},
      {"\"up\" /tmp/x.sh", "up"},
      {"  'down'\t/tmp/x", "down"},
      {"u\\p /tmp/x", "up"},
      {"\xEF\xBB\xBFup /tmp/x", "up"},
      {"route-up /tmp/x", "route-up"},
      {"route-pre-down /tmp/x", "route-pre-down"},
      {"ipchange /tmp/x", "ipchange"},
      {"tls-verify /tmp/x", "tls-verify"},
      {"learn-address /tmp/x", "learn-address"},
      {"client-connect /tmp/x", "client-connect"},
      {"auth-user-pass-verify /tmp/x via-file", "auth-user-pass-verify"},
      {"iproute /tmp/ip", "iproute"},
      // Code.
      {"plugin /tmp/evil.so", "plugin"},
      {"engine dynamic", "engine"},
      {"providers legacy default", "providers"},
      {"pkcs11-providers /tmp/p11.so", "pkcs11-providers"},
      // The management port.
      {"management 127.0.0.1 7505", "management"},
      {"management-hold", "management"},
      {"--management-client-auth", "management"},
      // Local files and folders.
      {"log /etc/cron.d/x", "log"},
      {"log-append /root/.bashrc", "log-append"},
      {"status /tmp/status 10", "status"},
      {"writepid /etc/passwd", "writepid"},
      {"config /root/other.conf", "config"},
      {"cd /", "cd"},
      {"chroot /tmp", "chroot"},
      {"daemon", "daemon"},
      {"auth-user-pass /etc/shadow", "auth-user-pass"},
      {"ca /etc/shadow", "ca"},
      {"key /root/key.pem", "key"},
      {"tls-crypt /root/k", "tls-crypt"},
      {"dh /root/dh.pem", "dh"},
      {"crl-verify /root/crl dir", "crl-verify"},
      {"askpass /root/pass", "askpass"},
      {"http-proxy proxy.example 8080 /root/creds", "http-proxy"},
      {"socks-proxy proxy.example 1080 /root/creds", "socks-proxy"},
      {"dev-node /etc/passwd", "dev-node"},
      {"replay-persist /tmp/r", "replay-persist"},
      {"tmp-dir /tmp", "tmp-dir"},
      {"genkey secret /tmp/k", "genkey"},
      // A short reader takes a line past 255 bytes as two.
      {"verb 3 #" + std::string(247, 'x') + "up /tmp/x", "up"},
      // What the tunnel needs stays.
      {"client", ""},
      {"dev tun", ""},
      {"remote vpn.example 1194 udp", ""},
      {"--remote vpn.example 443 tcp", ""},
      {"route 10.0.0.0 255.0.0.0", ""},
      {"dhcp-option DNS 10.0.0.53", ""},
      {"cipher AES-256-GCM", ""},
      {"data-ciphers AES-256-GCM:CHACHA20-POLY1305", ""},
      {"verify-x509-name vpn.example name", ""},
      {"remote-cert-tls server", ""},
      {"auth-user-pass", ""},
      {"ca [inline]", ""},
      {"tls-auth [inline] 1", ""},
      {"dh none", ""},
      {"http-proxy proxy.example 8080 auto", ""},
      {"http-proxy proxy.example 8080", ""},
      {"setenv CLIENT_CERT 0", ""},
      {"Persist-Tun", ""},
      {"upx", ""},
      {"# up /tmp/x", ""},
      {"; plugin /tmp/x", ""},
      {"verb 3 # up /tmp/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    zv::log::Capture log;
    const std::string out = sanitize_openvpn_config("client\n" + c.line + "\nnobind");
    const auto warnings = log.messages(zv::log::Level::Warn);
    if (c.dropped.empty()) {
      EXPECT_EQ(out, "client\n" + c.line + "\nnobind");
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(out, "client\nnobind");
      if (c.dropped == "-")
        EXPECT_TRUE(warnings.empty());
      else
        EXPECT_EQ(warnings,
                  Words{"[ccd] Removed directive " + c.dropped + " from the VPN profile"});
    }
  }
}

TEST(ProfileFilter, InlineBlocksStayWholeUnlessTheirDirectiveIsDropped) {
  const std::string ca =
      "<ca>\n"
      "-----BEGIN CERTIFICATE-----\n"
      "up\n"
      "persist-key\n"
      "-----END CERTIFICATE-----\n"
      "</ca>";
  const std::string creds = "<auth-user-pass>\ndaemon\nplugin\n</auth-user-pass>";
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      // Key material and inline credentials pass untouched, whatever their lines say.
      {"client\n" + ca + "\nnobind\n", "client\n" + ca + "\nnobind"},
      {creds + "\n", creds},
      {"--<ca>\nx\n  </ca>\nup /tmp/x\nverb 3", "--<ca>\nx\n  </ca>\nverb 3"},
      // A block of a dropped directive goes with its content.
      {"client\n<up>\n/bin/sh\n</up>\nnobind", "client\nnobind"},
      {"<plugin>\nx\n</plugin>", ""},
      // A connection block holds directives: they are cleaned too.
      {"<connection>\nremote a 1194\nup /tmp/x\n<http-proxy-user-pass>\nu\np\n"
       "</http-proxy-user-pass>\nhttp-proxy p 8080 /root/c\n</connection>\nverb 3",
       "<connection>\nremote a 1194\n<http-proxy-user-pass>\nu\np\n"
       "</http-proxy-user-pass>\n</connection>\nverb 3"},
      // An unclosed block keeps the rest of the profile as its content.
      {"<ca>\nup x", "<ca>\nup x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_openvpn_config(c.in), c.out);
  }
}

TEST(ProfileFilter, DirectiveNamesAreJudgedWithoutTheLine) {
  EXPECT_EQ(dropped_directive({"--up", "x"}), std::optional<std::string_view>("up"));
  EXPECT_EQ(dropped_directive({"setenv", "opt", "x"}),
            std::optional<std::string_view>("setenv opt"));
  EXPECT_EQ(dropped_directive({"ca", "[inline]"}), std::nullopt);
  EXPECT_EQ(dropped_directive({}), std::nullopt);
}

}  // namespace
}  // namespace vorlix::testing
