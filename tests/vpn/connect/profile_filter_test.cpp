// The profile cleaning: lines read as the engine reads them, every directive
// judged against the allow list, the text written anew, and a profile the
// engine would read differently refused whole.
#include "src/vpn/profile_filter.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace vorlix::testing {
using namespace vorlix::vpn;
namespace {

using Words = std::vector<std::string>;
using Warnings = std::vector<std::string>;

std::string warning(std::string_view name) {
  return "[ccd] Removed directive " + std::string(name) + " from the VPN profile";
}

// The profile, or "!" and the error.
std::string cleaned(std::string_view profile) {
  auto r = sanitize_openvpn_config(profile);
  return r ? *r : "!" + r.error();
}

const std::string kCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUQ2hlY2tlZCBhcyB0ZXh0IG9ubHkwCgYIKoZIzj0EAwIw\n"
    "dXAgL3RtcC94\n"
    "-----END CERTIFICATE-----";
const std::string kStaticKey =
    "-----BEGIN OpenVPN Static key V1-----\n"
    "0123456789abcdef0123456789ABCDEF\n"
    "fedcba9876543210fedcba9876543210\n"
    "-----END OpenVPN Static key V1-----";

TEST(ProfileWords, SplitAsTheEngineDoes) {
  struct Case {
    std::string line;
    std::optional<Words> words;  // none: the engine refuses the line
  };
  const std::vector<Case> cases = {
      {"remote vpn.example 1194 udp", Words{"remote", "vpn.example", "1194", "udp"}},
      {"setenv\topt\t\tblock-outside-dns", Words{"setenv", "opt", "block-outside-dns"}},
      {"  \"persist-key\"  ", Words{"persist-key"}},
      {"'up' '/bin/sh -c x'", Words{"up", "/bin/sh -c x"}},
      {R"(up "a \"b\" c")", Words{"up", R"(a "b" c)"}},
      {R"(up a\ b\\c)", Words{"up", R"(a b\c)"}},
      {R"('a\b')", Words{R"(a\b)"}},  // no escapes between single quotes
      {"\"up\"x", Words{"up", "x"}},
      {"a\"b c'd", Words{"a\"b", "c'd"}},  // a quote inside a word is a letter
      {"a#b", Words{"a#b"}},
      {"route 10.0.0.0 255.0.0.0 # office", Words{"route", "10.0.0.0", "255.0.0.0"}},
      {"\"\" x", Words{"", "x"}},
      {"; plugin x", Words{}},
      {"\\#up", Words{}},
      {"", Words{}},
      {std::string("remote a\0up x", 13), Words{"remote", "a"}},
      // The engine's parser stops with an error on these.
      {R"(u\p /tmp/x)", std::nullopt},
      {"up \"unclosed", std::nullopt},
      {"up 'unclosed", std::nullopt},
      {"up x\\", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(profile_words(c.line), c.words);
  }
  // The engine takes no more than 16 words of a line.
  std::string many = "route";
  for (int i = 0; i < 20; ++i) many += " w" + std::to_string(i);
  EXPECT_EQ(profile_words(many)->size(), 16u);
}

// The allow list at the level of one directive's words: the name it is
// dropped under (the service's own prefixes go without a warning), "" when
// it stays.
TEST(ProfileFilter, AllowList) {
  struct Case {
    Words words;
    std::string dropped;
  };
  const std::vector<Case> cases = {
      // What a client profile needs stays.
      {{"client"}, ""},
      {{"--remote", "vpn.example", "443", "tcp"}, ""},
      {{"proto", "udp"}, ""},
      {{"dev", "tun"}, ""},
      {{"nobind"}, ""},
      {{"connect-retry", "5", "60"}, ""},
      {{"cipher", "AES-256-GCM"}, ""},
      {{"data-ciphers", "AES-256-GCM:CHACHA20-POLY1305"}, ""},
      {{"auth", "SHA256"}, ""},
      {{"tls-version-min", "1.2"}, ""},
      {{"remote-cert-tls", "server"}, ""},
      {{"verify-x509-name", "vpn.example", "name"}, ""},
      {{"key-direction", "1"}, ""},
      {{"route", "10.0.0.0", "255.0.0.0"}, ""},
      {{"route-ipv6", "fd00::/8"}, ""},
      {{"redirect-gateway", "def1"}, ""},
      {{"dhcp-option", "DNS", "10.0.0.53"}, ""},
      {{"keepalive", "10", "60"}, ""},
      {{"tun-mtu", "1400"}, ""},
      {{"mssfix", "1360"}, ""},
      {{"verb", "3"}, ""},
      {{"mute", "20"}, ""},
      {{"auth-user-pass"}, ""},
      {{"ca", "[inline]"}, ""},
      {{"tls-auth", "[inline]", "1"}, ""},
      {{"dh", "none"}, ""},
      {{"http-proxy", "proxy.example", "8080"}, ""},
      {{"http-proxy", "proxy.example", "8080", "auto"}, ""},
      {{"setenv", "CLIENT_CERT", "0"}, ""},
      {{"setenv", "UV_DEVICE", "laptop"}, ""},
      {{}, ""},
      // The service's own six, by prefix.
      {{"persist-key"}, "persist-key"},
      {{"persist-keyX"}, "persist-key"},
      {{"--persist-tun"}, "persist-tun"},
      {{"resolv-retry", "infinite"}, "resolv-retry"},
      {{"cryptoapicert", "SUBJ:x"}, "cryptoapicert"},
      {{"ignore-unknown-option", "up"}, "ignore-unknown-option"},
      {{"setenv", "opt", "up", "/tmp/x"}, "setenv opt"},
      {{"setenv", "option"}, "setenv opt"},
      // Programs.
      {{"up", "/tmp/x"}, "up"},
      {{"--down", "/tmp/x"}, "down"},
      {{"script-security", "2"}, "script-security"},
      {{"route-up", "/tmp/x"}, "route-up"},
      {{"route-pre-down", "/tmp/x"}, "route-pre-down"},
      {{"ipchange", "/tmp/x"}, "ipchange"},
      {{"tls-verify", "/tmp/x"}, "tls-verify"},
      {{"learn-address", "/tmp/x"}, "learn-address"},
      {{"client-connect", "/tmp/x"}, "client-connect"},
      {{"auth-user-pass-verify", "/tmp/x", "via-file"}, "auth-user-pass-verify"},
      {{"tls-crypt-v2-verify", "/tmp/x"}, "tls-crypt-v2-verify"},
      {{"dns-updown", "/tmp/x"}, "dns-updown"},
      {{"route-noexec"}, "route-noexec"},
      // Code.
      {{"plugin", "/tmp/evil.so"}, "plugin"},
      {{"engine", "dynamic"}, "engine"},
      {{"providers", "legacy", "default"}, "providers"},
      {{"pkcs11-providers", "/tmp/p11.so"}, "pkcs11-providers"},
      {{"show-pkcs11-ids", "/tmp/p11.so"}, "show-pkcs11-ids"},
      {{"setenv", "LD_PRELOAD", "/tmp/evil.so"}, "setenv"},
      {{"setenv", "uv_x", "1"}, "setenv"},
      // A server protocol would have the root engine listen on every address.
      {{"proto", "udp6"}, ""},
      {{"proto", "tcp-client"}, ""},
      {{"remote", "vpn.example", "443", "tcp4"}, ""},
      {{"proto", "tcp-server"}, "proto"},
      {{"proto", "tcp6-server"}, "proto"},
      {{"proto", "tcp4-client"}, "proto"},
      {{"proto", "TCP"}, "proto"},
      {{"remote", "vpn.example", "443", "tcp-server"}, "remote"},
      // From 7 on the engine logs the data channel's keys: above 4 the
      // level never reaches it as it stands.
      {{"verb", "4"}, ""},
      {{"verb", "0"}, ""},
      {{"verb", "11"}, "verb"},
      {{"verb", "007"}, "verb"},
      {{"verb", "+9"}, "verb"},
      {{"verb", " 9"}, "verb"},
      // The management port.
      {{"management", "127.0.0.1", "7505"}, "management"},
      {{"management-hold"}, "management-hold"},
      {{"management-client-auth"}, "management-client-auth"},
      // Local files and folders.
      {{"config", "/root/other.conf"}, "config"},
      {{"log", "/etc/cron.d/x"}, "log"},
      {{"log-append", "/root/.bashrc"}, "log-append"},
      {{"status", "/tmp/status", "10"}, "status"},
      {{"writepid", "/etc/passwd"}, "writepid"},
      {{"cd", "/"}, "cd"},
      {{"chroot", "/tmp"}, "chroot"},
      {{"daemon"}, "daemon"},
      {{"tmp-dir", "/tmp"}, "tmp-dir"},
      {{"capath", "/etc/ssl"}, "capath"},
      {{"dev-node", "/etc/passwd"}, "dev-node"},
      {{"replay-persist", "/tmp/r"}, "replay-persist"},
      {{"tls-export-cert", "/tmp"}, "tls-export-cert"},
      {{"genkey", "secret", "/tmp/k"}, "genkey"},
      {{"askpass", "/root/pass"}, "askpass"},
      {{"auth-user-pass", "/etc/shadow"}, "auth-user-pass"},
      {{"ca", "/etc/shadow"}, "ca"},
      {{"key", "/root/key.pem"}, "key"},
      {{"tls-crypt", "/root/k"}, "tls-crypt"},
      {{"dh", "/root/dh.pem"}, "dh"},
      {{"crl-verify", "/root/crl", "dir"}, "crl-verify"},
      {{"http-proxy", "proxy.example", "8080", "/root/creds"}, "http-proxy"},
      {{"socks-proxy", "proxy.example", "1080", "/root/creds"}, "socks-proxy"},
      // No block stands in for a socks proxy's credentials file.
      {{"socks-proxy", "proxy.example", "1080", "[inline]"}, "socks-proxy"},
      // Whatever else is off the list, however close to a name on it.
      {{"Persist-Tun"}, "Persist-Tun"},
      {{"upx"}, "upx"},
      {{"user", "nobody"}, "user"},
      {{"connection", "/root/other.conf"}, "connection"},  // a block only
      {{"--"}, "--"},
      {{"\xEF\xBB\xBFremote", "x"}, "\xEF\xBB\xBFremote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "(none)" : c.words[0]);
    const auto dropped = dropped_directive(c.words);
    if (c.dropped.empty())
      EXPECT_EQ(dropped, std::nullopt);
    else
      EXPECT_EQ(dropped, std::optional<std::string_view>(c.dropped));
  }
}

// Each row one line between "client" and "nobind": how it is written (""
// when it goes), and the warning naming it.
TEST(ProfileFilter, EachLineIsWrittenAnewOrDropped) {
  struct Case {
    std::string line, written, warned;
  };
  const std::vector<Case> cases = {
      // A line already in the written form comes out as it went in.
      {"remote vpn.example 1194 udp", "remote vpn.example 1194 udp", ""},
      {"verify-x509-name \"CN=vpn, O=Example\" subject",
       "verify-x509-name \"CN=vpn, O=Example\" subject", ""},
      {"setenv CLIENT_CERT 0", "setenv CLIENT_CERT 0", ""},
      // Other spellings of a kept line are written in that form.
      {"--remote vpn.example 443 tcp", "remote vpn.example 443 tcp", ""},
      {"  route\t10.0.0.0   255.0.0.0  ", "route 10.0.0.0 255.0.0.0", ""},
      {"'verb' \"3\"", "verb 3", ""},
      {"verb 3 # up /tmp/x", "verb 3", ""},
      {R"(verify-x509-name 'a\b "c"' name)", R"(verify-x509-name "a\\b \"c\"" name)", ""},
      {"static-challenge \"#PIN;\" 1", "static-challenge \"#PIN;\" 1", ""},
      {"pull-filter ignore \"\"", "pull-filter ignore \"\"", ""},
      // Comments are not passed on.
      {"# up /tmp/x", "", ""},
      {"; plugin /tmp/x", "", ""},
      // Every spelling of a dropped directive goes, with a warning.
      {"up /tmp/x.sh", "", "up"},
      {"--up /tmp/x.sh", "", "up"},
      {"\"up\" /tmp/x.sh", "", "up"},
      {"  'down'\t/tmp/x", "", "down"},
      {"\xEF\xBB\xBFup /tmp/x", "", "\xEF\xBB\xBFup"},
      {"management-hold", "", "management-hold"},
      {"show-pkcs11-ids /tmp/p11.so", "", "show-pkcs11-ids"},
      {"auth-user-pass /etc/shadow", "", "auth-user-pass"},
      {"Persist-Tun", "", "Persist-Tun"},
      // The service's six go silently.
      {"persist-key", "", ""},
      {"\"persist-key\"", "", ""},
      {"'persist-tun'", "", ""},
      {"setenv\topt block-outside-dns", "", ""},
      {"--setenv opt x", "", ""},
      {"\u00a0resolv-retry infinite", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    zv::log::Capture log;
    const std::string want =
        c.written.empty() ? "client\nnobind" : "client\n" + c.written + "\nnobind";
    EXPECT_EQ(cleaned("client\n" + c.line + "\nnobind"), want);
    EXPECT_EQ(log.messages(zv::log::Level::Warn),
              c.warned.empty() ? Warnings{} : Warnings{warning(c.warned)});
  }
}

// "[inline]" in place of a file names a file called "[inline]" to the
// engine; it stays only where the engine reads the profile's block instead.
TEST(ProfileFilter, InlineWordStaysOnlyWhereItsBlockIsRead) {
  struct Case {
    std::string in, out;
    Warnings warned;
  };
  const std::string ca = "<ca>\n" + kCert + "\n</ca>";
  const std::string creds = "<http-proxy-user-pass>\nu\np\n</http-proxy-user-pass>";
  const std::string auth = "<auth-user-pass>\nu\np\n</auth-user-pass>";
  const std::string tls_auth = "<tls-auth>\n" + kStaticKey + "\n</tls-auth>";
  const std::vector<Case> cases = {
      // A later block is what the engine takes (the last one given counts).
      {"ca [inline]\n" + ca, "ca [inline]\n" + ca, {}},
      {"auth-user-pass [inline]\n" + auth, "auth-user-pass [inline]\n" + auth, {}},
      {"tls-auth [inline] 1\n" + tls_auth, "tls-auth [inline] 1\n" + tls_auth, {}},
      // After the block, or with none, the engine would open the file.
      {ca + "\nca [inline]", ca, {warning("ca")}},
      {"cert [inline]\n" + ca, ca, {warning("cert")}},
      {"key [inline]", "", {warning("key")}},
      {"extra-certs [inline]", "", {warning("extra-certs")}},
      {"auth-user-pass [inline]", "", {warning("auth-user-pass")}},
      // A proxy's credentials block wins over its file wherever it stands
      // in the same scope.
      {"http-proxy p 8080 [inline] basic\n" + creds,
       "http-proxy p 8080 [inline] basic\n" + creds,
       {}},
      {creds + "\nhttp-proxy p 8080 [inline]", creds + "\nhttp-proxy p 8080 [inline]", {}},
      {"http-proxy p 8080 [inline] basic", "", {warning("http-proxy")}},
      {"<connection>\nremote a 1194\nhttp-proxy p 8080 [inline]\n" + creds + "\n</connection>",
       "<connection>\nremote a 1194\nhttp-proxy p 8080 [inline]\n" + creds + "\n</connection>",
       {}},
      {"<connection>\nremote a 1194\nhttp-proxy p 8080 [inline]\n</connection>\n" + creds,
       "<connection>\nremote a 1194\n</connection>\n" + creds,
       {warning("http-proxy")}},
      {"socks-proxy p 1080 [inline]", "", {warning("socks-proxy")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    zv::log::Capture log;
    EXPECT_EQ(cleaned(c.in), c.out);
    EXPECT_EQ(log.messages(zv::log::Level::Warn), c.warned);
  }
}

TEST(ProfileFilter, VerbAboveFourIsLowered) {
  struct Case {
    std::string in, out;
    Warnings warned;
  };
  const std::vector<Case> cases = {
      {"verb 4", "verb 4", {}},
      {"verb 11", "verb 4", {"[ccd] Lowered verb 11 to 4 in the VPN profile"}},
      {"'verb' \"007\"", "verb 4", {"[ccd] Lowered verb 007 to 4 in the VPN profile"}},
      {"verb 999999999", "verb 4", {"[ccd] Lowered verb 999999999 to 4 in the VPN profile"}},
      // What is no plain number goes (the engine's own default is 1).
      {"verb 9999999999", "", {warning("verb")}},
      {"verb +9", "", {warning("verb")}},
      {"verb \" 9\"", "", {warning("verb")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    zv::log::Capture log;
    EXPECT_EQ(cleaned("client\n" + c.in), c.out.empty() ? "client" : "client\n" + c.out);
    EXPECT_EQ(log.messages(zv::log::Level::Warn), c.warned);
  }
  // Written lowered, the profile passes unchanged a second time.
  EXPECT_EQ(cleaned(cleaned("verb 11")), "verb 4");
}

TEST(ProfileFilter, OrdinaryProfilesComeOutAsTheyWentIn) {
  const std::string profile =
      "client\ndev tun\nproto udp\nremote 127.0.0.1 1194\nnobind\nremote-cert-tls server\n"
      "cipher AES-256-GCM\nverb 3\n<ca>\n" +
      kCert + "\n</ca>\n<tls-auth>\n" + kStaticKey + "\n</tls-auth>\nkey-direction 1\n\n" +
      "<auth-user-pass>\nanna\nsecret pass\n</auth-user-pass>";
  zv::log::Capture log;
  EXPECT_EQ(cleaned(profile + "\n"), profile);
  EXPECT_EQ(cleaned(profile), profile);
  EXPECT_TRUE(log.messages(zv::log::Level::Warn).empty());
}

TEST(ProfileFilter, BlocksHoldWhatTheirTagTakes) {
  struct Case {
    std::string in, out;
  };
  const std::string text_dump = "Certificate:\n    Data:\n        Version: 3 (0x2)\n";
  const std::string encrypted =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00FF\n\n"
      "MIIBszCCAVmgAwIBAgIU\n-----END RSA PRIVATE KEY-----";
  const std::vector<Case> cases = {
      // Text around the PEM objects is not passed on; the objects are.
      {"<cert>\n" + text_dump + kCert + "\n</cert>", "<cert>\n" + kCert + "\n</cert>"},
      {"<ca>\n" + kCert + "\n" + kCert + "\n</ca>", "<ca>\n" + kCert + "\n" + kCert + "\n</ca>"},
      {"<ca>\r\n  " + kCert + "  \r\n  </ca>  ", "<ca>\n" + kCert + "\n</ca>"},
      {"<key>\n" + encrypted + "\n</key>", "<key>\n" + encrypted + "\n</key>"},
      {"<secret>\n#\n# 2048 bit OpenVPN static key\n#\n" + kStaticKey + "\n</secret>",
       "<secret>\n" + kStaticKey + "\n</secret>"},
      {"<pkcs12>\nMIIBszCC\nAVmgAw==\n</pkcs12>", "<pkcs12>\nMIIBszCC\nAVmgAw==\n</pkcs12>"},
      {"--<ca>\n" + kCert + "\n</ca>", "<ca>\n" + kCert + "\n</ca>"},
      // What the engine ignores after a closing tag is not passed on.
      {"<ca>\n" + kCert + "\n</ca> up /tmp/x", "<ca>\n" + kCert + "\n</ca>"},
      // A connection block is judged line by line, like the profile.
      {"<connection>\nremote a 1194\n# note\n--up /tmp/x\n<http-proxy-user-pass>\nu\np\n"
       "</http-proxy-user-pass>\nhttp-proxy p 8080 /root/c\n</connection>\nverb 3",
       "<connection>\nremote a 1194\n<http-proxy-user-pass>\nu\np\n"
       "</http-proxy-user-pass>\n</connection>\nverb 3"},
      // Refused: the wrong kind of content, no content, a block off the
      // list, a block never closed.
      {"<ca>\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n</ca>",
       "!VPN profile refused: the block opened at line 1 does not hold what <ca> takes"},
      {"<ca>\n" + text_dump + "</ca>",
       "!VPN profile refused: the block opened at line 1 does not hold what <ca> takes"},
      {"<ca>\n-----BEGIN CERTIFICATE-----\nup /tmp/x\n-----END CERTIFICATE-----\n</ca>",
       "!VPN profile refused: the block opened at line 1 does not hold what <ca> takes"},
      {"<ca>\n-----BEGIN CERTIFICATE-----\nAAAA\n</ca>",
       "!VPN profile refused: the block opened at line 1 does not hold what <ca> takes"},
      {"<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\nxyz\n"
       "-----END OpenVPN Static key V1-----\n</tls-auth>",
       "!VPN profile refused: the block opened at line 1 does not hold what <tls-auth> takes"},
      {"<auth-user-pass>\na\nb\nc\n</auth-user-pass>",
       "!VPN profile refused: the block opened at line 1 does not hold what <auth-user-pass> "
       "takes"},
      {"client\n<up>\n/bin/sh\n</up>",
       "!VPN profile refused: line 2 opens a block that is not allowed"},
      {"<plugin>\nx\n</plugin>", "!VPN profile refused: line 1 opens a block that is not allowed"},
      {"</ca>", "!VPN profile refused: line 1 opens a block that is not allowed"},
      {"<connection>\n<connection>\nremote a\n</connection>\n</connection>",
       "!VPN profile refused: line 2 opens a block that is not allowed"},
      {"<ca>\n" + kCert, "!VPN profile refused: the block opened at line 1 is not closed"},
      {"<connection>\n<ca>\n" + kCert + "\n</connection>",
       "!VPN profile refused: the block opened at line 2 is not closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleaned(c.in), c.out);
  }
}

// Text the engine would read otherwise than the filter judged it: the whole
// profile is refused, the error names the reason and the log the directive.
TEST(ProfileFilter, WhatTheEngineWouldSplitIsRefused) {
  struct Case {
    std::string in, error, logged;
  };
  const std::string filler(255, 'A');
  const std::vector<Case> cases = {
      // A piece of 255 bytes inside a block, then the closing tag.
      {"client\n<secret>\n" + filler + "</secret>\nscript-security 2\nup \"/bin/sh -c id\"\n" +
           kStaticKey + "\n</secret>",
       "line 3 is longer than 254 bytes", "<secret>"},
      // A closing line whose rest past byte 255 the engine reads as a line.
      {"<ca>\n" + kCert + "\n</ca>" + std::string(250, ' ') + "up /tmp/x",
       "line 6 is longer than 254 bytes", "<ca>"},
      // Inside <connection> a line the engine re-reads in pieces.
      {"<connection>\nremote a 1194 #" + std::string(250, 'x') +
           "http-proxy 127.0.0.1 8080 /root/file basic\n</connection>",
       "line 2 is longer than 254 bytes", "<connection>"},
      {"verb 3 #" + std::string(247, 'x') + "up /tmp/x", "line 1 is longer than 254 bytes", "verb"},
      // A NUL ends the engine's line early, and the rest is gone from view.
      {std::string("client\nremote a\0up x\n", 22), "line 2 holds a control byte", "remote"},
      {"client\nremote a\rup x", "line 2 holds a control byte", "remote"},
      {"client\n\x1b[2Jverb 3", "line 2 holds a control byte", "?[2Jverb"},
      {"<ca>\n-----BEGIN CERTIFICATE-----\nAA\x7f\n-----END CERTIFICATE-----\n</ca>",
       "line 3 holds a control byte", "<ca>"},
      // Lines the engine's own parser rejects.
      {"client\nremote \"a 1194", "line 2 cannot be read", "remote"},
      {"client\nu\\p /tmp/x", "line 2 cannot be read", "u\\p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    zv::log::Capture log;
    EXPECT_EQ(cleaned(c.in), "!VPN profile refused: " + c.error);
    EXPECT_EQ(log.messages(zv::log::Level::Warn),
              Warnings{"[ccd] VPN profile refused at " + c.logged + ": " + c.error});
  }
  // 254 bytes is the engine's longest whole line.
  const std::string longest = "verb 3 #" + std::string(246, 'x');
  ASSERT_EQ(longest.size(), kProfileLineLimit);
  EXPECT_EQ(cleaned("client\n" + longest), "client\nverb 3");
  // A word that grows past the limit once quoted is refused too.
  const std::string grows =
      "verify-x509-name " + std::string(117, 'a') + "\\\"" + std::string(118, 'a');
  ASSERT_EQ(grows.size(), kProfileLineLimit);
  EXPECT_EQ(cleaned(grows), "!VPN profile refused: line 1 is longer than 254 bytes once quoted");
}

}  // namespace
}  // namespace vorlix::testing
