// The permission table that admits or refuses page calls of plug-in
// commands ("plugin:<plugin>|<command>"). The application supplies the data;
// the shell's call gate consults it for every such call.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::shell {

// Plug-in specific allow/deny lists (the opener reads {"url": "<glob>"}).
struct GrantScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// Where a call's page came from: our own content, or a remote address
// matched by a glob pattern.
struct GrantOrigin {
  bool local = true;
  std::string remote_pattern;  // only when !local

  static GrantOrigin own() { return {}; }
  static GrantOrigin remote(std::string pattern) { return {false, std::move(pattern)}; }
};

struct CommandGrant {
  std::optional<std::uint64_t> scope_ref;     // key into PermissionTable::scopes
  std::vector<std::string> window_patterns;   // glob patterns over window labels
  std::vector<std::string> webview_patterns;  // glob patterns over webview labels
  GrantOrigin origin;
};

struct PermissionTable {
  // Command key ("plugin:window|minimize") to its grants, in grant order.
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, GrantScope> scopes;
  std::map<std::string, GrantScope> global_scopes;  // plug-in name to scope
  // When true, the program's own commands need a grant under their bare name.
  bool own_commands_checked = false;
};

// The caller as the gate sees it.
struct CallOrigin {
  bool local = true;
  std::string url;  // the calling document's address
};

// The grants that admit a call, in list order, or std::nullopt when none
// does (a matching denial refuses outright).
std::optional<std::vector<CommandGrant>> find_grants(const PermissionTable& table,
                                                     std::string_view key, std::string_view window,
                                                     std::string_view webview,
                                                     const CallOrigin& origin);

// Glob over the whole text: "**" matches any run of characters, "*" any run
// without "/", "?" one character other than "/"; everything else literally
// and case-sensitively.
bool glob_match(std::string_view pattern, std::string_view text);

// The texts the gate answers with.
std::string not_allowed_text(std::string_view command);  // "Command X not allowed by ACL"
std::string not_found_text(std::string_view command);    // "Command X not found"

}  // namespace zv::shell
