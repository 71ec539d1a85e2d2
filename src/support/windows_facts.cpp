/*
 * Turns the captured text of Windows console tools into single facts, without running anything
 * itself. The readers share one pattern: cut the output into trimmed lines, find the label, and
 * take what follows it. Output that does not fit gives an empty optional, an empty list or
 * "Unknown" instead of an error.
 */
#include "src/support/windows_facts.hpp"

#include <charconv>

#include "src/support/text_lines.hpp"

namespace vorlix::support {
namespace {

// The text between the first colon and the next colon (or the end).
std::optional<std::string_view> second_piece(std::string_view rest) {
  // For " : 4 RUNNING" this gives " 4 RUNNING"; the callers trim it.
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  rest = rest.substr(colon + 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

std::optional<std::string> read_os_version(std::string_view out) {
  const auto at = out.find("Version ");
  if (at == std::string_view::npos) return std::nullopt;
  // Skips the 8 characters of the label, so "[Version 10.0.22631.1]" gives "10.0.22631.1".
  std::string_view rest = out.substr(at + 8);
  const auto close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(trim(rest.substr(0, close)));
}

std::optional<std::string> read_registry_value(std::string_view out) {
  for (std::string_view line : lines(out)) {
    const auto at = line.find("REG_SZ");
    if (at == std::string_view::npos) continue;
    std::string_view value = trim(line.substr(at + 6));
    // A line whose value is empty is passed over, and the search goes on with the next.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::string windows11_fixup(std::string edition, const std::optional<std::string>& version) {
  // Cheap first test: only builds that begin with 2 get past it. It also ensures that the first
  // dot exists for the search below.
  if (!version || version->rfind("10.0.2", 0) != 0) return edition;
  std::string_view v = *version;
  const auto first = v.find('.');
  const auto second = v.find('.', first + 1);
  if (second == std::string_view::npos) return edition;
  std::string_view build = v.substr(second + 1);
  build = build.substr(0, build.find('.'));
  const auto number = parse_u32(build);
  // "10.0.22631.1" gives build 22631 and the name changes; "10.0.20348" passes the prefix test but
  // stays as it is.
  if (!number || *number < 22000) return edition;
  constexpr std::string_view from = "Windows 10", to = "Windows 11";
  for (auto at = edition.find(from); at != std::string::npos; at = edition.find(from, at + 1)) {
    edition.replace(at, from.size(), to);
  }
  return edition;
}

std::string read_service_state(std::string_view out) {
  static constexpr std::string_view kNames[] = {"Stopped", "StartPending",    "StopPending",
                                                "Running", "ContinuePending", "PausePending",
                                                "Paused"};
  for (std::string_view line : lines(out)) {
    if (line.rfind("STATE", 0) != 0) continue;
    const auto piece = second_piece(line.substr(5));
    if (!piece) return "Unknown";
    std::string_view word = trim(*piece);
    // parse_u32 accepts digits only, so the state's name after the number must be cut off first.
    word = word.substr(0, word.find_first_of(" \t"));
    const auto code = parse_u32(word);
    // The range check guards the table lookup: code 4 reads index 3, "Running", while 0 would fall
    // before the start.
    if (!code || *code < 1 || *code > 7) return "Unknown";
    return std::string(kNames[*code - 1]);
  }
  return "Unknown";
}

std::optional<std::uint32_t> read_service_pid(std::string_view out) {
  for (std::string_view line : lines(out)) {
    if (line.rfind("PID", 0) != 0) continue;
    const auto piece = second_piece(line.substr(3));
    if (!piece) return std::nullopt;
    // Anything after the number makes the whole result empty.
    return parse_u32(trim(*piece));
  }
  return std::nullopt;
}

std::string service_state_for_exit(int exit_code, std::string_view out) {
  // The output is read only after exit code 0; otherwise the code alone decides.
  if (exit_code == 0) return read_service_state(out);
  return exit_code == 1060 ? "NotInstalled" : "Unknown";
}

std::optional<std::string> read_binary_path(std::string_view out) {
  for (std::string_view line : lines(out)) {
    if (line.rfind("BINARY_PATH_NAME", 0) != 0) continue;
    std::string_view rest = line.substr(16);
    // Cuts at the first colon only, unlike second_piece, so the colon of a drive such as C: stays
    // in the path.
    const auto colon = rest.find(':');
    rest = colon == std::string_view::npos ? std::string_view() : trim(rest.substr(colon + 1));
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

std::vector<std::string> read_address_lines(std::string_view out) {
  std::vector<std::string> entries;
  for (std::string_view line : lines(out)) {
    if (!line.empty()) entries.emplace_back(line);
  }
  return entries;
}

AdapterStatus read_adapter_status(const std::optional<std::string>& out) {
  if (!out || out->empty()) return {};
  std::string status(trim(*out));
  // Decided after trimming, so output of nothing but white space counts as not present.
  const bool present = !status.empty();
  return {present, std::move(status)};
}

}  // namespace vorlix::support
