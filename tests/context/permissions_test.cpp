/*
 * Checks which plug-in commands the page may call: first the permission data, then its effect. The
 * data tests compare the table built for three given hosts with exact counts, groupings and URL
 * patterns, and hold the catalogues of known permissions to their naming rules. The gate tests
 * send calls through the backend of a CorePeer and compare the replies, so a change in the table
 * shows up as a changed answer. Invented hosts keep most expected addresses independent of the
 * deployment.
 */
#include "src/context/permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/state/deployment.hpp"
#include "tests/common/core_peer.hpp"

namespace {

using vorlix::context::OpenerHosts;
using vorlix::context::permission_catalogs;
using vorlix::context::permission_table;

// Order matters: the hosts become scope entries 0, 1 and 2 in this order.
const OpenerHosts kHosts{"login.zarn.example", "vpn.zarn.example", "releases.zarn.example"};

std::string plugin_of(const std::string& key) {
  auto bar = key.find('|');
  // In plugin:window|close the bar is at 13, so 13 - 7 = 6 characters from position 7 give window.
  // The key must have the prefix and the bar.
  return key.substr(7, bar - 7);  // after "plugin:"
}

TEST(PermissionTable, GrantsExactlyTheListedCommandsToMainOnly) {
  auto table = permission_table(kHosts);
  EXPECT_EQ(table.allowed.size(), 109u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  EXPECT_FALSE(table.own_commands_checked);

  std::map<std::string, int> per_plugin;
  std::set<std::string> doubled;
  for (const auto& [key, grants] : table.allowed) {
    ++per_plugin[plugin_of(key)];
    if (grants.size() == 2) doubled.insert(key);
    ASSERT_FALSE(grants.empty()) << key;
    ASSERT_LE(grants.size(), 2u) << key;
    for (const auto& g : grants) {
      EXPECT_EQ(g.window_patterns, std::vector<std::string>{"main"}) << key;
      EXPECT_TRUE(g.webview_patterns.empty()) << key;
      EXPECT_TRUE(g.origin.local) << key;
      // open_url is the one command whose grant points to a scope; the equality fails both for a
      // scope elsewhere and for a missing one here.
      EXPECT_EQ(g.scope_ref.has_value(), key == "plugin:opener|open_url") << key;
    }
  }
  // These counts add up to the 109 keys checked above, so a command moved from one plug-in to
  // another is caught although the total stays.
  const std::map<std::string, int> expected = {
      {"app", 7},     {"event", 4},   {"image", 5},        {"log", 1},       {"menu", 22},
      {"opener", 3},  {"path", 8},    {"process", 2},      {"resources", 1}, {"tray", 11},
      {"updater", 4}, {"webview", 4}, {"window-state", 3}, {"window", 34}};
  EXPECT_EQ(per_plugin, expected);

  // The four event commands and the 26 window commands of the window
  // default group hold two identical grants; the other window commands one.
  EXPECT_EQ(doubled.size(), 30u);
  for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|title",
                          "plugin:window|internal_toggle_maximize", "plugin:window|is_visible"}) {
    EXPECT_TRUE(doubled.count(key)) << key;
  }
  for (const char* key : {"plugin:window|close", "plugin:window|minimize",
                          "plugin:window|start_dragging", "plugin:window|unminimize"}) {
    ASSERT_TRUE(table.allowed.count(key)) << key;
    EXPECT_EQ(table.allowed.at(key).size(), 1u) << key;
  }
  // None of these may appear as a key. The last one names a permission that carries only a URL
  // scope and no command, so there is nothing to grant under its name.
  for (const char* key :
       {"plugin:window|maximize", "plugin:window|set_size", "plugin:webview|print",
        "plugin:app|app_hide", "plugin:opener|allow-default-urls"}) {
    EXPECT_FALSE(table.allowed.count(key)) << key;
  }
  // Keys in byte order, each plug-in's together: "-" sorts before "|", so
  // the window-state plug-in comes before window.
  std::vector<std::string> plugin_order;
  for (const auto& [key, grants] : table.allowed) {
    // A name is added only when it differs from the one before, so a plug-in whose keys were split
    // up would appear twice and fail the comparison.
    if (plugin_order.empty() || plugin_order.back() != plugin_of(key))
      plugin_order.push_back(plugin_of(key));
  }
  EXPECT_EQ(plugin_order,
            (std::vector<std::string>{"app", "event", "image", "log", "menu", "opener", "path",
                                      "process", "resources", "tray", "updater", "webview",
                                      "window-state", "window"}));
  EXPECT_EQ(std::prev(table.allowed.end())->first, "plugin:window|unminimize");
}

TEST(PermissionTable, OpenUrlScopeHoldsTheThreeHttpsHosts) {
  auto table = permission_table(kHosts);
  ASSERT_EQ(table.scopes.size(), 1u);
  ASSERT_TRUE(table.scopes.count(1));
  const auto& scope = table.scopes.at(1);
  EXPECT_TRUE(scope.deny.empty());
  ASSERT_EQ(scope.allow.size(), 3u);
  EXPECT_EQ(scope.allow[0], (nlohmann::json{{"url", "https://login.zarn.example/**"}}));
  EXPECT_EQ(scope.allow[1], (nlohmann::json{{"url", "https://vpn.zarn.example/**"}}));
  EXPECT_EQ(scope.allow[2], (nlohmann::json{{"url", "https://releases.zarn.example/**"}}));
  // The grant holds just the number; scope 1 in the table has the patterns. Both ends must agree.
  EXPECT_EQ(table.allowed.at("plugin:opener|open_url").at(0).scope_ref, 1u);

  // The shipped table names the deployment's hosts.
  auto shipped = permission_table();
  EXPECT_EQ(shipped.allowed.size(), 109u);
  EXPECT_EQ(
      shipped.scopes.at(1).allow.at(0),
      (nlohmann::json{
          {"url",
           "https://" + std::string(vorlix::state::deployment::IDENTITY_PROVIDER_HOST) + "/**"}}));
  EXPECT_EQ(
      shipped.scopes.at(1).allow.at(2),
      (nlohmann::json{
          {"url", "https://" + std::string(vorlix::state::deployment::RELEASE_HOST) + "/**"}}));
}

TEST(PermissionCatalogs, NameEveryPermissionThatExists) {
  const auto& catalogs = permission_catalogs();
  ASSERT_EQ(catalogs.size(), 15u);
  std::size_t commands = 0;
  for (const auto& [key, cat] : catalogs) {
    EXPECT_EQ(cat.key, key);
    EXPECT_TRUE(cat.groups.empty());
    EXPECT_FALSE(cat.scope_schema.has_value());
    ASSERT_TRUE(cat.default_group.has_value()) << key;
    EXPECT_EQ(cat.default_group->identifier, "default");
    // The core catalogue only gathers default groups under full names such as core:app:default,
    // which the member check below would not find among its own permissions.
    if (key == "core") {
      EXPECT_TRUE(cat.permissions.empty());
      EXPECT_EQ(cat.default_group->members.size(), 9u);
      EXPECT_EQ(cat.default_group->members.front(), "core:app:default");
      continue;
    }
    for (const auto& [id, p] : cat.permissions) {
      EXPECT_EQ(p.identifier, id);
      // The exception to the rule below: it allows no command and only adds URL scopes, as checked
      // at the end.
      if (id == "allow-default-urls") continue;
      // Exactly one command per permission: allow-x-y allows x_y, deny-x-y denies it.
      const auto& list = id.starts_with("allow-") ? p.allow_commands : p.deny_commands;
      ASSERT_EQ(list.size(), 1u) << id;
      EXPECT_EQ(p.allow_commands.size() + p.deny_commands.size(), 1u) << id;
      // Cut after the first hyphen only: allow-start-dragging becomes start-dragging and then
      // start_dragging. The same cut serves the deny names.
      std::string name = id.substr(id.find('-') + 1);
      for (char& c : name) c = c == '-' ? '_' : c;
      EXPECT_EQ(list[0], name) << id;
      if (id.starts_with("allow-")) {
        ++commands;
        EXPECT_TRUE(cat.permissions.count("deny-" + id.substr(6))) << id;
      }
    }
    // Every member of a default group exists in its catalogue.
    for (const auto& member : cat.default_group->members) {
      EXPECT_TRUE(cat.permissions.count(member)) << key << " " << member;
    }
  }
  // Counts the allow side only, so it is the number of commands. The catalogue sizes below are
  // doubled because each command has an allow and a deny permission.
  EXPECT_EQ(commands, 172u);
  EXPECT_EQ(catalogs.at("core:window").permissions.size(), 2u * 76);
  EXPECT_EQ(catalogs.at("core:webview").permissions.size(), 2u * 18);
  EXPECT_EQ(catalogs.at("core:app").permissions.size(), 2u * 14);
  const auto& urls = catalogs.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allow_commands.empty());
  ASSERT_TRUE(urls.scope_allow.has_value());
  EXPECT_EQ(urls.scope_allow->size(), 4u);
  EXPECT_EQ(catalogs.at("opener").default_group->members,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir",
                                      "allow-default-urls"}));
}

}  // namespace

namespace {

using vorlix::testing::CorePeer;
using zv::shell::Caller;
using zv::shell::CallReply;

TEST(PermissionGate, AdmitsGrantedCommandsFromMainAndRefusesTheRest) {
  CorePeer core;
  auto& page = *core.backend;
  EXPECT_TRUE(page.call("plugin:window|minimize").ok);
  EXPECT_TRUE(page.call("plugin:window|start_dragging").ok);
  for (const char* name : {"plugin:window|maximize", "plugin:window|set_size",
                           "plugin:webview|print", "plugin:app|app_hide", "plugin:nothing|here"}) {
    EXPECT_EQ(page.call(name),
              (CallReply{false, std::string("Command ") + name + " not allowed by ACL"}));
  }
  // Granted commands, but from another window or a page from elsewhere.
  for (const Caller& caller : {Caller{.window = "other"}, Caller{.url = "https://evil.example/"}}) {
    EXPECT_EQ(page.call("plugin:window|minimize", nlohmann::json::object(), caller),
              (CallReply{false, "Command plugin:window|minimize not allowed by ACL"}));
  }
  // Granted, but unsafe and never needed by the page.
  for (const char* name : {"plugin:opener|open_path", "plugin:opener|reveal_item_in_dir",
                           "plugin:updater|install", "plugin:webview|internal_toggle_devtools"}) {
    // Only the failure is checked, not its text: the table grants these commands, so the refusal
    // need not use the ACL wording.
    EXPECT_FALSE(page.call(name, {{"path", "/etc"}}).ok) << name;
  }

  auto table = vorlix::context::permission_table(vorlix::testing::kTestHosts);
  const zv::shell::CallOrigin own{true, "zarn://localhost/index.html"};
  auto title = zv::shell::find_grants(table, "plugin:window|title", "main", "main", own);
  auto close = zv::shell::find_grants(table, "plugin:window|close", "main", "main", own);
  ASSERT_TRUE(title && close);
  // The title command is one of those with two identical grants and close has one; the search
  // returns both equal grants without merging them.
  EXPECT_EQ(title->size(), 2u);
  EXPECT_EQ(close->size(), 1u);
  EXPECT_FALSE(zv::shell::find_grants(table, "plugin:window|title", "other", "other", own));
  // This host may be opened as a URL, but a page loaded from it is not local and so has no grants.
  EXPECT_FALSE(zv::shell::find_grants(table, "plugin:window|title", "main", "main",
                                      {false, "https://login.zarn.example/"}));
}

TEST(PermissionGate, OpenUrlOpensOnlyHttpsAddressesOnTheThreeHosts) {
  CorePeer core;
  // The patterns are a host, a slash and then anything, compared as text. After the host a missing
  // slash, a colon, an at sign or a further dot ends the match, and a capitalised host differs
  // from the start.
  const std::pair<std::string, bool> cases[] = {
      {"https://login.zarn.example/realms/zarn/account?x=1#top", true},
      {"https://vpn.zarn.example/", true},
      {"https://releases.zarn.example/vorlix/latest.json", true},
      {"http://login.zarn.example/", false},
      {"https://login.zarn.example", false},
      {"https://login.zarn.example.evil.example/", false},
      {"https://login.zarn.example:8443/", false},
      {"https://login.zarn.example@evil.example/", false},
      {"https://LOGIN.zarn.example/", false},
      {"https://other.example/", false},
      {"mailto:it@zarn.example", false},
      {"tel:+49301234", false},
  };
  for (const auto& [url, allowed] : cases) {
    auto reply = core.backend->call("plugin:opener|open_url", {{"url", url}});
    if (allowed) {
      EXPECT_EQ(reply, (CallReply{true, "null"})) << url;
    } else {
      EXPECT_EQ(reply, (CallReply{false, "Not allowed to open url " + url})) << url;
    }
  }
}

}  // namespace
