#include "src/state/state_change.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vorlix;
using namespace vorlix::state;

UserInfo user_with(std::vector<std::string> webapps, std::vector<std::string> rdp,
                   std::vector<std::string> ssh, std::vector<std::string> groups) {
  UserInfo u;
  u.sub = "u-1";
  u.name = "Anna Berg";
  u.email = "anna@example.com";
  u.groups = std::move(groups);
  u.rdpservers = std::move(rdp);
  u.webapps = std::move(webapps);
  u.sshservers = std::move(ssh);
  return u;
}

TEST(StateChange, WritesOnlyTheKeysTheSenderSet) {
  UserInfo user = user_with({"https://wiki.example.com"}, {}, {}, {"vpn-access"});
  const std::pair<StateChange, std::string> cases[] = {
      {StateChange{}, "{}"},
      {StateChange{.error = nullptr}, R"({"error":null})"},
      {StateChange{.user = nullptr}, R"({"user":null})"},
      {StateChange{.screen = "connecting"}, R"({"screen":"connecting"})"},
      {StateChange{.screen = "preflight", .error = "VPN-Dienst nicht erreichbar"},
       R"({"screen":"preflight","error":"VPN-Dienst nicht erreichbar"})"},
      {StateChange{
           .screen = "login", .user = nullptr, .apps = std::vector<AppEntry>{}, .error = nullptr},
       R"({"screen":"login","user":null,"apps":[],"error":null})"},
      {StateChange{.screen = "dashboard", .user = user, .apps = build_app_list(user)},
       R"({"screen":"dashboard","user":{"sub":"u-1","name":"Anna Berg","email":"anna@example.com",)"
       R"("groups":["vpn-access"],"rdpservers":[],"webapps":["https://wiki.example.com"],"sshservers":[]},)"
       R"("apps":[{"type":"web","name":"Wiki","target":"https://wiki.example.com","group":"webapps"}]})"},
  };
  for (const auto& [change, json] : cases) EXPECT_EQ(dump(to_json(change)), json);
}

TEST(AppList, NamesWebEntriesAfterTheHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://Portal.Intranet.Example.COM/start", "Portal"},  // the parser lowers the host
      {"https://10.20.30.40:8443/app", "10.20.30.40"},
      {"http://10.20.30.40", "10.20.30.40"},
      {"http://0x0a.1/", "10.0.0.1"},  // browsers read this IPv4 form too
      {"not a url", "not a url"},
      {"", ""},
      {"https://bücher.example/", "Xn--bcher-kva"},
      {"https://intranet/", "Intranet"},
      {"https://[::1]:8080/", "[::1]"},
      {"file:///srv/share", "file:///srv/share"},      // empty host
      {"mailto:it@example.com", "Mailto:it@example"},  // no host: the text's first part
      {"https://.example.com/", "https://.example.com/"},
  };
  for (const auto& [address, name] : cases) {
    SCOPED_TRACE(address);
    auto apps = build_app_list(user_with({address}, {}, {}, {}));
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0], (AppEntry{"web", name, address, "webapps"}));
  }
}

TEST(AppList, KeepsOrderAndDuplicatesAndAppliesTheSshRules) {
  struct Case {
    UserInfo user;
    std::vector<AppEntry> apps;
  };
  const Case cases[] = {
      {user_with({"https://a.example", "https://a.example"}, {"10.0.0.5", ""}, {}, {}),
       {{"web", "A", "https://a.example", "webapps"},
        {"web", "A", "https://a.example", "webapps"},
        {"rdp", "RDP 10.0.0.5", "10.0.0.5", "rdpservers"},
        {"rdp", "RDP ", "", "rdpservers"}}},
      // SSH servers win over the group.
      {user_with({}, {}, {"git.example", "10.0.0.7"}, {"ssh-access"}),
       {{"ssh", "SSH git.example", "git.example", "sshservers"},
        {"ssh", "SSH 10.0.0.7", "10.0.0.7", "sshservers"}}},
      {user_with({}, {}, {}, {"vpn-access", "ssh-access", "ssh-access"}),
       {{"ssh", "SSH Zugang", "", "ssh-access"}}},
      {user_with({}, {}, {}, {"SSH-access", "ssh-access "}), {}},
      {user_with({}, {}, {}, {}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_app_list(c.user), c.apps);
}

}  // namespace
