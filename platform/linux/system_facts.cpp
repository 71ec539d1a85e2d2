/*
 * Collects facts about the running Linux system, such as its release, default route and IPv4
 * addresses. The two table parsers work on text passed in and skip lines they cannot use, so one
 * malformed line does not lose the rest. Failure shows as an empty optional or container, without
 * a reason.
 */
#include "platform/system_facts.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <cctype>
#include <climits>
#include <fstream>
#include <sstream>

namespace zv::platform {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Gives no value for a missing closing quote, but an empty string for an empty value. Inside
// double quotes a backslash is dropped and the next character kept, so "a\"b" becomes a"b; single
// quotes keep backslashes.
std::optional<std::string> unquote(std::string_view v) {
  if (v.empty()) return std::string();
  if (v.front() == '\'' || v.front() == '"') {
    const char q = v.front();
    if (v.size() < 2 || v.back() != q) return std::nullopt;
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // A last line without a newline leaves the rest empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    auto value = unquote(line.substr(eq + 1));
    // When a key occurs twice, the later usable value wins.
    if (value) out[std::string(line.substr(0, eq))] = std::move(*value);
  }
  return out;
}

// An unreadable file and one without usable lines both give an empty map.
std::map<std::string, std::string> read_os_release(const std::filesystem::path& path) {
  auto text = read_small_file(path);
  return text ? parse_os_release(*text) : std::map<std::string, std::string>{};
}

std::optional<Uname> read_uname() {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return Uname{u.machine, u.nodename};
}

// Picks the default route that is up and has the lowest metric: of two with metrics 600 and 100,
// the second wins. On a tie the earlier line stays.
std::optional<std::string> default_route_interface(std::string_view table) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ... (hex, host order)
  std::optional<std::string> best;
  unsigned long best_metric = ULONG_MAX;
  bool header = true;
  while (!table.empty()) {
    const auto nl = table.find('\n');
    std::string line(table.substr(0, nl));
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    std::istringstream in(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(in >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    try {
      const unsigned long f = std::stoul(flags, nullptr, 16);
      if ((f & 0x1) == 0) continue;  // RTF_UP
      if (std::stoul(dest, nullptr, 16) != 0 || std::stoul(mask, nullptr, 16) != 0) continue;
      const unsigned long m = std::stoul(metric);
      // Testing `best` first lets a route through even if its metric equals the starting
      // ULONG_MAX.
      if (!best || m < best_metric) {
        best = iface;
        best_metric = m;
      }
    } catch (const std::exception&) {
      continue;
    }
  }
  return best;
}

// An interface with several IPv4 addresses appears once for each, and loopback is not filtered
// out.
std::vector<InterfaceAddress> ipv4_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface with a null address, so that is tested before the family is
    // read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    out.push_back({a->ifa_name, text});
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file is not an error here: it yields an empty string, while no value means the file
  // could not be opened or read.
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  // The kernel keeps this link for the running process; once the program's file is unlinked, its
  // target text ends in " (deleted)".
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace zv::platform
