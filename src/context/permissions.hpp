// The permission catalogues of the shell and its plug-ins, and the table of
// plug-in commands the page may call, drawn from them. Both are part of the
// compiled-in application context and never change while the program runs.
//
//   auto table = vorlix::context::permission_table({.identity_provider = "login.example",
//                                                   .backend = "vpn.example",
//                                                   .release = "releases.example"});
//   table.allowed.size();  // 109: "plugin:app|bundle_type" … "plugin:window|unminimize"
//
// Every grant is for window "main" and the program's own content only;
// "plugin:opener|open_url" is limited to https addresses on the three hosts.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/permissions.hpp"
#include "shell/types.hpp"

namespace vorlix::context {

struct NamedPermission {
  std::string identifier;
  std::optional<std::uint32_t> version;
  std::optional<std::string> description;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  // Permission identifiers; qualified ("core:path:default") in catalogue "core".
  std::vector<std::string> members;
};

struct PermissionCatalog {
  std::string key;  // "core", "core:window", "opener", …
  std::optional<PermissionGroup> default_group;
  std::map<std::string, NamedPermission> permissions;
  std::map<std::string, PermissionGroup> groups;
  std::optional<nlohmann::json> scope_schema;
};

// The 15 catalogues by key.
using PermissionCatalogs = std::map<std::string, PermissionCatalog>;
const PermissionCatalogs& permission_catalogs();

// The deployment's host names that open_url may reach (https only).
struct OpenerHosts {
  std::string identity_provider;  // host of the identity provider's url
  std::string backend;            // host of the redirect, profile and route-push addresses
  std::string release;            // host of the updater's manifest address
};

// The table the shell's gate checks "plugin:" calls against.
zv::shell::PermissionTable permission_table(const OpenerHosts& hosts);
// The same with the deployment's hosts (brands/zarn/deployment.json).
zv::shell::PermissionTable permission_table();

}  // namespace vorlix::context
