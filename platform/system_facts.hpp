// Facts about this computer read straight from the system, without child
// processes and without sending anything: /etc/os-release, uname, the
// interface addresses, the routing table, /sys/class/net and the running
// program's path. Every file is named by a parameter so tests read
// fixtures; the parsers are pure functions.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

// KEY=value lines of an os-release file; values unquoted ("..." or '...',
// with \-escapes inside double quotes). Comments and malformed lines are
// skipped.
std::map<std::string, std::string> parse_os_release(std::string_view text);
// The file's pairs; empty when it cannot be read.
std::map<std::string, std::string> read_os_release(const std::filesystem::path& path);

struct Uname {
  std::string machine;   // "x86_64"
  std::string nodename;  // host name
};
std::optional<Uname> read_uname();

// The interface of the default IPv4 route (destination and mask 0, the
// lowest metric first) in the text of /proc/net/route; none without one.
std::optional<std::string> default_route_interface(std::string_view route_table);

struct InterfaceAddress {
  std::string interface;
  std::string address;  // dotted decimal
};
// Every IPv4 address of every interface, in the system's order.
std::vector<InterfaceAddress> ipv4_addresses();

// The text of a small file, or none when it cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

// /proc/self/exe resolved; none when it cannot be read.
std::optional<std::filesystem::path> executable_path();

}  // namespace zv::platform
