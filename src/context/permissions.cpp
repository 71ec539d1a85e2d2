/*
 * Expands a compact list of command names into catalogues of allow and deny permissions, then runs
 * a fixed list of grants through them to fill the shell's table. The catalogues are built once and
 * shared by later calls, while the table is made anew on each call. For each grant, resolve opens
 * groups recursively down to single commands, and permission_table writes one CommandGrant for
 * each command it finds. A misspelt name in the grant list shows up as an exception while the
 * table is being built.
 */
#include "src/context/permissions.hpp"

#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "src/state/deployment.hpp"

namespace vorlix::context {

namespace {

using Names = std::initializer_list<std::string_view>;

// One catalogue's commands: those its default group allows, then the rest.
struct CatalogCommands {
  std::string_view key;
  // These commands get permissions and also become members of the default group.
  Names defaults;
  // These get permissions too, but are reachable only when a grant names them.
  Names others;
};

// Command names keep their underscores here, since this spelling ends up in the table's keys; the
// dashed form is derived for permission names only. Moving a name from the second list to the
// first widens each grant that uses the catalogue's default group.
const CatalogCommands kCatalogs[] = {
    {"core:app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
      "shell_version"},
     {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
      "remove_data_store", "set_app_theme", "set_dock_visibility"}},
    {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {}},
    {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
    {"core:menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"},
     {}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"},
     {}},
    {"core:resources", {"close"}, {}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"},
     {}},
    {"core:webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
      "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
      "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_show"}},
    {"core:window",
     {"available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "theme",
      "title"},
     {"center",
      "close",
      "create",
      "destroy",
      "hide",
      "maximize",
      "minimize",
      "request_user_attention",
      "set_always_on_bottom",
      "set_always_on_top",
      "set_background_color",
      "set_badge_count",
      "set_badge_label",
      "set_closable",
      "set_content_protected",
      "set_cursor_grab",
      "set_cursor_icon",
      "set_cursor_position",
      "set_cursor_visible",
      "set_decorations",
      "set_effects",
      "set_enabled",
      "set_focus",
      "set_focusable",
      "set_fullscreen",
      "set_icon",
      "set_ignore_cursor_events",
      "set_max_size",
      "set_maximizable",
      "set_min_size",
      "set_minimizable",
      "set_overlay_icon",
      "set_position",
      "set_progress_bar",
      "set_resizable",
      "set_shadow",
      "set_simple_fullscreen",
      "set_size",
      "set_size_constraints",
      "set_skip_taskbar",
      "set_theme",
      "set_title",
      "set_title_bar_style",
      "set_visible_on_all_workspaces",
      "show",
      "start_dragging",
      "start_resize_dragging",
      "toggle_maximize",
      "unmaximize",
      "unminimize"}},
    {"log", {"log"}, {}},
    // The opener's default group is spelled out below (it names permissions,
    // not only commands).
    {"opener", {}, {"open_path", "open_url", "reveal_item_in_dir"}},
    {"process", {"exit", "restart"}, {}},
    {"updater", {"check", "download", "download_and_install", "install"}, {}},
    {"window-state", {"filename", "restore_state", "save_window_state"}, {}},
};

// Turns "set_focus" into "set-focus", the form used after "allow-" and "deny-".
std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// Puts the command into just one of the two lists, chosen by allow; the other stays empty.
NamedPermission single(std::string identifier, std::string_view command, bool allow) {
  NamedPermission p;
  p.identifier = std::move(identifier);
  (allow ? p.allow_commands : p.deny_commands).emplace_back(command);
  return p;
}

PermissionCatalogs build_catalogs() {
  PermissionCatalogs catalogs;
  PermissionCatalog core;
  core.key = "core";
  // Starts empty and collects a member for each "core:" catalogue in the loop below.
  core.default_group = PermissionGroup{"default", "", {}};
  for (const auto& listed : kCatalogs) {
    PermissionCatalog cat;
    cat.key = std::string(listed.key);
    PermissionGroup def{"default", "", {}};
    // Both lists get an allow and a deny permission for each command: "set_focus" yields
    // "allow-set-focus" and "deny-set-focus", both holding "set_focus" itself.
    for (Names list : {listed.defaults, listed.others}) {
      for (auto command : list) {
        std::string allow = "allow-" + dashed(command);
        std::string deny = "deny-" + dashed(command);
        cat.permissions.emplace(allow, single(allow, command, true));
        cat.permissions.emplace(deny, single(deny, command, false));
      }
    }
    // Group members carry no catalogue name here; resolve adds it when it opens the group.
    for (auto command : listed.defaults) def.members.push_back("allow-" + dashed(command));
    // This group mixes two command permissions with one that holds only a scope, so it cannot be
    // derived from the command list and replaces the empty group made above.
    if (listed.key == "opener") {
      NamedPermission urls;
      urls.identifier = "allow-default-urls";
      urls.scope_allow = std::vector<nlohmann::json>{
          {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
      // The map's pair copies the key before it moves the value, so the identifier is still intact
      // when it is read.
      cat.permissions.emplace(urls.identifier, std::move(urls));
      def.members = {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
    }
    cat.default_group = std::move(def);
    // Only the shell's own catalogues join the "core" group; plug-ins such as "log" must be
    // granted by name. The member has to be qualified, for example "core:window:default", because
    // it points into another catalogue.
    if (listed.key.starts_with("core:"))
      core.default_group->members.push_back(cat.key + ":default");
    catalogs.emplace(cat.key, std::move(cat));
  }
  // Added after the loop, once its member list is complete.
  catalogs.emplace(core.key, std::move(core));
  return catalogs;
}

// One entry of the grant definition: a permission or group, optionally with
// a scope of its own.
struct GrantEntry {
  // A view, so it must refer to text that outlives the entry; the grant list uses string literals.
  std::string_view identifier;
  std::vector<nlohmann::json> scope_allow;
};

// One command found by resolve, with the plug-in name as it appears in a table key, such as
// "window" and "set_focus".
struct Resolved {
  std::string plugin;
  std::string command;
};

// "core:window:allow-close" -> the catalogue "core:window", name "allow-close".
void resolve(const PermissionCatalogs& catalogs, std::string_view identifier,
             std::vector<Resolved>& out) {
  // The last colon separates the two parts, since the catalogue's key may contain one itself:
  // "core:default" splits into "core" and "default".
  auto colon = identifier.rfind(':');
  if (colon == std::string_view::npos) throw std::logic_error("unqualified permission");
  std::string cat_key(identifier.substr(0, colon));
  std::string name(identifier.substr(colon + 1));
  // at() throws std::out_of_range for an unknown catalogue, and the lookup of the permission below
  // does the same, so a wrong name cannot pass as an empty grant.
  const auto& cat = catalogs.at(cat_key);
  // "core:default" opens "core:window:default", which opens "core:window:allow-title" and so on.
  // The recursion ends because "core" lists only other catalogues and their groups list only
  // single permissions.
  if (name == "default") {
    for (const auto& member : cat.default_group->members) {
      // Members of "core" are qualified already; others belong to their catalogue.
      resolve(catalogs, cat_key == "core" ? member : cat_key + ":" + member, out);
    }
    return;
  }
  const auto& permission = cat.permissions.at(name);
  // Table keys leave out the "core:" prefix: "core:window" becomes "window", while "window-state"
  // stays as it is.
  std::string plugin = cat_key.starts_with("core:") ? cat_key.substr(5) : cat_key;
  // Only allowed commands are passed on. A deny permission adds nothing, and a scope stored in the
  // catalogue is not read; the scope of a grant comes from its GrantEntry.
  for (const auto& command : permission.allow_commands) out.push_back({plugin, command});
}

}  // namespace

const PermissionCatalogs& permission_catalogs() {
  // Built on the first call; the language makes this initialisation thread-safe, and the returned
  // reference stays valid for later callers.
  static const PermissionCatalogs catalogs = build_catalogs();
  return catalogs;
}

zv::shell::PermissionTable permission_table(const OpenerHosts& hosts) {
  auto https = [](const std::string& host) {
    return nlohmann::json{{"url", "https://" + host + "/**"}};
  };
  // The window and event groups are already part of "core:default". Their commands therefore get
  // two equal grants under one key, which leaves the number of keys unchanged.
  const std::vector<GrantEntry> definition = {
      {"core:default", {}},
      {"core:window:default", {}},
      {"core:event:default", {}},
      {"core:window:allow-close", {}},
      {"core:window:allow-hide", {}},
      {"core:window:allow-minimize", {}},
      {"core:window:allow-set-focus", {}},
      {"core:window:allow-show", {}},
      {"core:window:allow-start-dragging", {}},
      {"core:window:allow-toggle-maximize", {}},
      {"core:window:allow-unminimize", {}},
      {"log:default", {}},
      {"process:default", {}},
      {"updater:default", {}},
      {"window-state:default", {}},
      {"opener:allow-open-url",
       {https(hosts.identity_provider), https(hosts.backend), https(hosts.release)}},
      {"opener:allow-open-path", {}},
      {"opener:allow-reveal-item-in-dir", {}},
  };

  zv::shell::PermissionTable table;
  // The keys written below all start with "plugin:", so the program's own commands have no entries
  // in this table.
  table.own_commands_checked = false;
  // Numbers are handed out only to entries with a scope. With the list above, the open_url entry
  // gets 1 and the others carry no reference.
  std::uint64_t next_scope = 1;
  for (const auto& entry : definition) {
    std::optional<std::uint64_t> scope_ref;
    if (!entry.scope_allow.empty()) {
      scope_ref = next_scope++;
      // Stored once for the entry; each command it resolves to refers to it by number. The second,
      // empty list is the grant's other scope list.
      table.scopes[*scope_ref] = zv::shell::GrantScope{entry.scope_allow, {}};
    }
    std::vector<Resolved> commands;
    resolve(permission_catalogs(), entry.identifier, commands);
    for (const auto& [plugin, command] : commands) {
      zv::shell::CommandGrant grant;
      grant.scope_ref = scope_ref;
      grant.window_patterns = {std::string(zv::shell::kMainWindow)};
      grant.origin = zv::shell::GrantOrigin::own();
      // "core:window:allow-set-focus" ends up under "plugin:window|set_focus". Appending keeps
      // grants that earlier entries put under the same key.
      table.allowed["plugin:" + plugin + "|" + command].push_back(std::move(grant));
    }
  }
  return table;
}

// Copies the constant host names into strings and delegates, so both overloads apply the same
// grant list.
zv::shell::PermissionTable permission_table() {
  return permission_table({std::string(state::deployment::IDENTITY_PROVIDER_HOST),
                           std::string(state::deployment::BACKEND_HOST),
                           std::string(state::deployment::RELEASE_HOST)});
}

}  // namespace vorlix::context
