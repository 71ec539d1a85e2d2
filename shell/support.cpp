// Per-user folders and plug-in argument reading.
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/text.hpp"
#include "shell/app_core.hpp"
#include "shell/args.hpp"

namespace zv::shell::detail {

// An absolute value in the variable is returned as it stands, without home_relative; otherwise
// home_relative is joined to the home folder. With XDG_CONFIG_HOME=/cfg the result is /cfg; with
// it unset and HOME=/home/u it is /home/u/.config. The folder is neither created nor tested for
// here.
Result<std::filesystem::path> xdg_dir(const char* variable, const char* home_relative) {
  // Relative values are invalid by the XDG rules and ignored.
  if (const char* v = std::getenv(variable); v && v[0] == '/') return std::filesystem::path(v);
  std::string home;
  // An unset, empty or relative HOME falls back to the user database, so a start with a bare
  // environment can still find a home.
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The strings in pw point into buf, so pw_dir has to be copied into home before this block
    // ends. An entry too long for buf makes getpwuid_r fail and leaves home empty.
    char buf[4096];
    // A return of 0 with found still null means the user has no entry, so the return code alone
    // does not prove that pw was filled.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) return err(fmt::format("no home folder to place {} in", variable));
  return std::filesystem::path(home) / home_relative;
}

namespace {

using zv::text::os_error_text;

// A folder only this user can enter: ours, a real directory, closed to others.
Status check_private(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat describes a link itself rather than its target, so a link under the name runtime_dir
  // composes fails the folder test below.
  if (lstat(dir.c_str(), &st) != 0) return err(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return err("not a folder");
  // 077 covers every group and other permission bit: mode 0700 passes, while 0750 leaves 050 and
  // is refused.
  if (st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return err("not a private folder of this user");
  return {};
}

}  // namespace

// Tries XDG_RUNTIME_DIR first and then one per-user folder under the temporary directory; both
// must pass check_private. On a fallback, problem tells why the variable was passed over, and it
// stays empty when the variable is unset or empty.
Result<RuntimeDir> runtime_dir() {
  RuntimeDir out;
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (v && v[0] == '/') {
    auto usable = check_private(v);
    if (usable) {
      out.path = v;
      return out;
    }
    out.problem = fmt::format("XDG_RUNTIME_DIR {} cannot be used: {}", v, usable.error());
  } else if (v && v[0] != '\0') {
    out.problem = fmt::format("XDG_RUNTIME_DIR {} is not an absolute path", v);
  }
  // The error_code overload reports a bad temporary directory without throwing, which leaves room
  // for the /tmp default.
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // One fixed name, so that every start of this user finds the same lock.
  // A name another user took first is refused: a folder of our own per
  // start would let a second instance run beside the first.
  const std::filesystem::path shared = tmp / fmt::format("zv-runtime-{}", getuid());
  // Used in the error texts only. out.problem itself stays empty for an unset variable, so the
  // caller sees no problem in that case.
  const std::string why_not_xdg = out.problem.empty() ? "XDG_RUNTIME_DIR is not set" : out.problem;
  // EEXIST is the normal outcome from the second start on. Creating first and checking afterwards
  // puts a new folder and a found one through the same test.
  if (mkdir(shared.c_str(), 0700) != 0 && errno != EEXIST)
    return err(fmt::format("no usable runtime folder: {}, and {} cannot be created: {}",
                           why_not_xdg, shared.string(), os_error_text(errno)));
  if (auto usable = check_private(shared); !usable)
    return err(fmt::format(
        "no usable runtime folder: {}, and {} cannot be used: {} (it must be a folder of this "
        "user with mode 0700; remove it or set XDG_RUNTIME_DIR)",
        why_not_xdg, shared.string(), usable.error()));
  out.path = shared;
  return out;
}

// Only composes paths. With no XDG variables, HOME=/home/u and identifier "app", config_dir is
// /home/u/.config/app and log_dir is /home/u/.local/share/app/logs. The identifier must be
// relative, since joining an absolute path drops the base in front of it.
Result<AppPaths> app_paths(const std::string& identifier) {
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!config) return std::move(config).take_error();
  auto data = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!data) return std::move(data).take_error();
  AppPaths paths;
  paths.config_dir = *config / identifier;
  paths.data_dir = *data / identifier;
  paths.log_dir = paths.data_dir / "logs";
  return paths;
}

// Words a value for the "invalid type" and "invalid value" errors. Scalars show their content, as
// in integer `5`, while arrays and objects give only their kind, which keeps the message short.
std::string json_kind_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", value.dump());
    // The JSON library keeps signed and unsigned integers as separate types; both read as
    // "integer" to the user.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

// Converts nothing: the number 5 fails with "invalid type: integer `5`, expected a string".
Result<std::string> read_string(const nlohmann::json& v) {
  if (!v.is_string())
    return err(fmt::format("invalid type: {}, expected a string", json_kind_text(v)));
  return v.get<std::string>();
}

}  // namespace

Result<std::optional<std::string>> optional_string_arg(const Invoke& call, std::string_view command,
                                                       const char* key) {
  return optional_arg<std::string>(call, command, key, read_string);
}

// A read error from optional_string_arg is passed on unchanged; only an empty optional becomes the
// missing-key error.
Result<std::string> string_arg(const Invoke& call, std::string_view command, const char* key) {
  auto v = optional_string_arg(call, command, key);
  if (!v) return std::move(v).take_error();
  // Null counts as missing here.
  if (!*v) return err(invalid_arg_text(command, key, missing_arg_detail(command, key)));
  return std::move(**v);
}

// Both bounds are inclusive. type_name only words the errors and has no part in the check.
Result<std::int64_t> integer_arg(const Invoke& call, std::string_view command, const char* key,
                                 std::int64_t min, std::int64_t max, const char* type_name) {
  auto read = [&](const nlohmann::json& j) -> Result<std::int64_t> {
    // Must come before the number tests, or null would be reported as a wrong type.
    if (j.is_null()) return err(missing_arg_detail(command, key));  // null counts as missing
    if (j.is_number_unsigned()) {
      const auto u = j.get<std::uint64_t>();
      // The upper bound is compared unsigned first, so a value above the signed range stops there
      // and the cast that follows cannot wrap. This relies on max not being negative.
      if (u <= static_cast<std::uint64_t>(max) && static_cast<std::int64_t>(u) >= min)
        return static_cast<std::int64_t>(u);
    } else if (j.is_number_integer()) {
      const auto i = j.get<std::int64_t>();
      if (i >= min && i <= max) return i;
    } else {
      // A whole float lands here too: 5.0 is refused as a floating point value.
      return err(fmt::format("invalid type: {}, expected {}", json_kind_text(j), type_name));
    }
    return err(fmt::format("invalid value: {}, expected {}", json_kind_text(j), type_name));
  };
  return required_arg<std::int64_t>(call, command, key, read);
}

}  // namespace zv::shell::detail

namespace zv::shell {

std::string invalid_arg_text(std::string_view command, std::string_view key,
                             std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_arg_detail(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// Has three outcomes: an error for a bytes payload, a null pointer when the key is absent or the
// arguments are not an object, and otherwise a pointer into the call's arguments, not a copy. A
// key holding JSON null gives a non-null pointer, so callers can tell it from an absent key.
Result<const nlohmann::json*> arg_value(const Invoke& call, std::string_view command,
                                        std::string_view key) {
  const nlohmann::json* args = call.args();
  if (!args)
    return err(invalid_arg_text(command, key,
                                fmt::format("command {} expected a value for key {} but the IPC "
                                            "call used a bytes payload",
                                            command, key)));
  if (!args->is_object()) return static_cast<const nlohmann::json*>(nullptr);
  auto it = args->find(key);
  return it == args->end() ? nullptr : &*it;
}

}  // namespace zv::shell
