/*
 * Builds the list of applications a user may open and sends state changes to the page as JSON.
 * Building the list turns the user's addresses and groups into typed entries with display names;
 * serializing a change writes only the parts that are set, and the emitter passes the resulting
 * text to the application. The functions keep no state between calls.
 */
#include "src/state/state_change.hpp"

#include "base/url.hpp"

namespace vorlix::state {
namespace {

// Four decimal parts of 0 to 255 without leading zeros.
bool is_dotted_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  // The bound includes host.size() so that a trailing dot leads to one more, empty part, which is
  // rejected: "1.2.3.4." fails, as does an empty host.
  while (i <= host.size()) {
    std::size_t start = i;
    int value = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9') {
      value = value * 10 + (host[i] - '0');
      // Checked after each digit, so a long run of digits stops at the first value above 255 and
      // cannot overflow.
      if (value > 255) return false;
      ++i;
    }
    std::size_t len = i - start;
    // A lone "0" passes, while "01" does not.
    if (len == 0 || (len > 1 && host[start] == '0')) return false;
    ++parts;
    if (i == host.size()) break;
    if (host[i] != '.') return false;
    ++i;
  }
  return parts == 4;
}

// Makes a display name from the first label of the host: wiki.example.org gives Wiki. IP addresses
// are kept whole, since their first part alone would say nothing, and an address that does not
// parse is returned unchanged.
std::string web_name(const std::string& address) {
  auto url = zv::url::Url::parse(address);
  if (!url) return address;
  const std::string& host = url->has_host() ? url->hostname() : address;
  if (url->host_kind() == zv::url::HostKind::Ipv4 || is_dotted_ipv4(host)) return host;
  std::string label = host.substr(0, host.find('.'));
  // A host that starts with a dot, or an empty one, has no first label.
  if (label.empty()) return address;
  // A parsed host is ASCII (IDNA and percent-encoding see to that), and so
  // is the start of any text that parses, so the upper-case mapping of the
  // first character is the ASCII one.
  if (label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
  return label;
}

}  // namespace

OrderedJson to_json(const AppEntry& entry) {
  OrderedJson o = OrderedJson::object();
  o["type"] = entry.type;
  o["name"] = entry.name;
  o["target"] = entry.target;
  o["group"] = entry.group;
  return o;
}

// Keeps three cases apart for user and error: not present leaves the key out, present without a
// value writes null, and present with a value writes it. An apps list that is set but empty is
// still sent, as [].
OrderedJson to_json(const StateChange& change) {
  OrderedJson o = OrderedJson::object();
  if (change.screen) o["screen"] = *change.screen;
  if (change.user.present()) {
    if (const auto* user = change.user.value()) {
      OrderedJson u;
      to_json(u, *user);
      o["user"] = std::move(u);
    } else {
      o["user"] = nullptr;
    }
  }
  if (change.apps) {
    OrderedJson apps = OrderedJson::array();
    for (const auto& entry : *change.apps) apps.push_back(to_json(entry));
    o["apps"] = std::move(apps);
  }
  if (change.error.present()) {
    if (const auto* error = change.error.value()) {
      o["error"] = *error;
    } else {
      o["error"] = nullptr;
    }
  }
  return o;
}

void emit_state_change(const zv::shell::AppHandle& app, const StateChange& change) {
  try {
    app.emit_raw("vorlix:state-change", dump(to_json(change)));
  } catch (...) {
    // Dropped silently: the page learns the screen again from get_state.
  }
}

std::vector<AppEntry> build_app_list(const UserInfo& user) {
  std::vector<AppEntry> apps;
  // The extra one leaves room for the single entry that may stand in for an empty SSH server list.
  apps.reserve(user.webapps.size() + user.rdpservers.size() + user.sshservers.size() + 1);
  for (const auto& address : user.webapps) {
    apps.push_back({"web", web_name(address), address, "webapps"});
  }
  for (const auto& host : user.rdpservers) {
    apps.push_back({"rdp", "RDP " + host, host, "rdpservers"});
  }
  // Named servers take precedence; the group is consulted only when there are none. That entry has
  // an empty target, and the break keeps it single even if the group is listed twice.
  if (!user.sshservers.empty()) {
    for (const auto& host : user.sshservers) {
      apps.push_back({"ssh", "SSH " + host, host, "sshservers"});
    }
  } else {
    for (const auto& group : user.groups) {
      if (group == "ssh-access") {
        apps.push_back({"ssh", "SSH Zugang", "", "ssh-access"});
        break;
      }
    }
  }
  return apps;
}

}  // namespace vorlix::state
