/*
 * Routes a page call to the command it names and sends back the answer. invoke_handler looks the
 * name up in a fixed table, then either answers flow_snapshot on the spot or moves the call into a
 * coroutine on the executor. That coroutine awaits the command's body, which gathers shared
 * objects from the application's registry, reads any arguments and awaits the function in commands
 * that does the work. Errors and exceptions from a body both end as a rejection of the call.
 */
#include "src/app/invoke.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "base/async.hpp"
#include "src/commands/args.hpp"
#include "src/commands/auth.hpp"
#include "src/commands/diagnostics.hpp"
#include "src/commands/misc.hpp"
#include "src/commands/preflight.hpp"
#include "src/commands/state.hpp"
#include "src/commands/update.hpp"
#include "src/commands/vpn.hpp"
#include "src/state/brand.hpp"
#include "src/state/flow.hpp"
#include "src/state/shared_state.hpp"

namespace vorlix::app {

using namespace vorlix::state;
using namespace vorlix::auth;
using namespace vorlix::vpn;
using namespace vorlix::commands;
namespace {

using commands::CommandResult;
using zv::async::Task;
using zv::shell::Invoke;

// The common end of both paths, the coroutine and the inline one: a value resolves the call, an
// error rejects it with its text.
void reply(Invoke& call, const CommandResult& result) {
  if (result) {
    call.resolve(*result);
  } else {
    call.reject(result.error());
  }
}

// The shell's registry holds every shared object from start-up on; a missing
// one is a programming error that ends the command.
template <class T>
std::shared_ptr<T> shared(const Invoke& call) {
  auto value = call.app().state<T>();
  // Thrown inside a body, this surfaces at the co_await in run_command and becomes a rejection, so
  // the program itself goes on.
  if (!value) throw std::logic_error(std::string("shared state missing: ") + typeid(T).name());
  return value;
}

// Hands the brand out as pointer to const, so commands can read it but not change it through this
// pointer.
std::shared_ptr<const BrandConfig> brand(const Invoke& call) { return shared<BrandConfig>(call); }

// A copy of the application's support settings, taken as the command starts.
support::SupportSettings support_settings(const Invoke& call) {
  return shared<support::SupportSettingsCell>(call)->get();
}

using Body = Task<CommandResult> (*)(Invoke&);

// Takes the call by value so that the coroutine frame owns it. The body holds only a reference,
// which must stay valid across its suspensions, long after invoke_handler has returned.
Task<void> run_command(Invoke call, Body body) {
  std::optional<CommandResult> result;
  try {
    result.emplace(co_await body(call));
  } catch (const std::exception& e) {
    result.emplace(zv::err(e.what()));
  } catch (...) {
    // Something thrown that is not a std::exception carries no text to read, so the command's name
    // is given instead.
    result.emplace(zv::err("command " + call.command() + " failed"));
  }
  // Stands after the try block, so an exception from the reply itself is not caught above and
  // answered a second time.
  reply(call, *result);
}

// ---- one body per command: parameters in declared order, then the command ----

Task<CommandResult> get_state(Invoke& c) {
  // The temporary shared pointers live until the whole co_await expression ends, which keeps these
  // objects alive while the command is suspended. The other bodies that pass them inline rely on
  // the same rule.
  co_return co_await commands::get_state(shared<SharedAuth>(c), shared<SharedVpn>(c));
}

Task<CommandResult> auth_begin_login(Invoke& c) {
  auto app = c.app();
  auto auth = shared<SharedAuth>(c);
  // A missing email is no error: the command receives an empty optional. Only a failed read ends
  // the call here.
  auto email = commands::optional_arg(c, "email", zv::json::string());
  if (!email) co_return std::move(email).take_error();
  co_return co_await commands::auth_begin_login(app, auth, std::move(*email));
}

Task<CommandResult> auth_cancel_login(Invoke& c) {
  co_return co_await commands::auth_cancel_login(c.app(), shared<SharedAuth>(c));
}

Task<CommandResult> logout(Invoke& c) {
  co_return co_await commands::logout(c.app(), shared<SharedAuth>(c), shared<SharedVpn>(c));
}

Task<CommandResult> vpn_connect(Invoke& c) {
  co_return co_await commands::vpn_connect(c.app(), shared<SharedAuth>(c), shared<SharedVpn>(c),
                                           shared<CcdClient>(c), brand(c), shared<SharedWanIp>(c),
                                           shared<SharedTelemetry>(c));
}

Task<CommandResult> vpn_disconnect(Invoke& c) {
  co_return co_await commands::vpn_disconnect(c.app(), shared<SharedVpn>(c));
}

Task<CommandResult> get_stats(Invoke& c) {
  co_return co_await commands::get_stats(shared<SharedVpn>(c));
}

Task<CommandResult> get_ping(Invoke& c) {
  co_return co_await commands::get_ping(shared<SharedVpn>(c));
}

Task<CommandResult> preflight_run(Invoke& c) {
  co_return co_await commands::preflight_run(c.app(), shared<SharedAuth>(c), shared<SharedVpn>(c),
                                             shared<CcdClient>(c), brand(c),
                                             shared<commands::PreflightTurn>(c));
}

Task<CommandResult> preflight(Invoke& c) {
  co_return co_await commands::preflight(shared<SharedAuth>(c), shared<SharedVpn>(c),
                                         shared<CcdClient>(c), brand(c));
}

Task<CommandResult> get_brand(Invoke& c) { co_return co_await commands::get_brand(brand(c)); }

Task<CommandResult> get_version(Invoke& c) { co_return co_await commands::get_version(c.app()); }

Task<CommandResult> get_app_info(Invoke& c) { co_return co_await commands::get_app_info(c.app()); }

Task<CommandResult> get_client_info(Invoke& c) {
  co_return co_await commands::get_client_info(shared<SharedWanIp>(c), support_settings(c));
}

Task<CommandResult> get_auth_diag(Invoke& c) {
  co_return co_await commands::get_auth_diag(shared<SharedAuth>(c));
}

Task<CommandResult> get_vpn_diag(Invoke& c) {
  co_return co_await commands::get_vpn_diag(support_settings(c));
}

Task<CommandResult> get_log_paths(Invoke& c) {
  co_return co_await commands::get_log_paths(c.app(), support_settings(c));
}

Task<CommandResult> open_log_path(Invoke& c) {
  auto app = c.app();
  // The reader turns the argument into a file kind, so the command gets a parsed value and never
  // the page's raw JSON.
  auto kind = commands::required_arg(c, "kind", commands::log_file_kind_reader());
  if (!kind) co_return std::move(kind).take_error();
  co_return co_await commands::open_log_path(app, *kind, support_settings(c));
}

Task<CommandResult> open_event_viewer(Invoke& c) {
  co_return co_await commands::open_event_viewer(support_settings(c));
}

Task<CommandResult> read_service_events(Invoke& c) {
  // Shares max_count_arg, so the default count is kept in one place.
  auto count = max_count_arg(c);
  if (!count) co_return std::move(count).take_error();
  co_return co_await commands::read_service_events(*count, support_settings(c));
}

Task<CommandResult> run_health_checks(Invoke& c) {
  auto targets = commands::required_arg(c, "targets", commands::health_targets_reader());
  if (!targets) co_return std::move(targets).take_error();
  co_return co_await commands::run_health_checks(shared<support::HealthClient>(c),
                                                 std::move(*targets));
}

Task<CommandResult> create_diagnostics_bundle(Invoke& c) {
  auto app = c.app();
  // The health results are taken from the call; this body does not run the checks to obtain them.
  auto results = commands::required_arg(c, "healthResults", commands::health_checks_reader());
  if (!results) co_return std::move(results).take_error();
  co_return co_await commands::create_diagnostics_bundle(app, std::move(*results),
                                                         support_settings(c));
}

Task<CommandResult> security_snapshot(Invoke& c) {
  co_return co_await commands::security_snapshot(shared<SharedAuth>(c), shared<SharedVpn>(c));
}

Task<CommandResult> launch_rdp(Invoke& c) {
  // Shared objects are fetched before the argument is read, so a missing one is reported ahead of
  // a bad target.
  auto auth = shared<SharedAuth>(c);
  auto vpn = shared<SharedVpn>(c);
  auto brand_config = brand(c);
  auto target = commands::required_arg(c, "target", zv::json::string());
  if (!target) co_return std::move(target).take_error();
  co_return co_await commands::launch_rdp(auth, vpn, brand_config, std::move(*target));
}

Task<CommandResult> open_external(Invoke& c) {
  auto app = c.app();
  auto auth = shared<SharedAuth>(c);
  auto url = commands::required_arg(c, "url", zv::json::string());
  if (!url) co_return std::move(url).take_error();
  co_return co_await commands::open_external(app, auth, std::move(*url));
}

Task<CommandResult> install_update(Invoke& c) {
  co_return co_await commands::install_update(c.app(), shared<SharedVpn>(c),
                                              shared<support::UpdateRuns>(c));
}

// ---- matching ----

struct Entry {
  // The exact text a page sends as the command; find compares it byte for byte.
  std::string_view name;
  Body body;  // null for flow_snapshot, which runs inline
};

// A new command needs a body above and a row here. If its name is shorter than kMinName or longer
// than kMaxName, that bound has to change with it.
constexpr Entry kCommands[] = {
    {"flow_snapshot", nullptr},
    {"get_state", &get_state},
    {"auth_begin_login", &auth_begin_login},
    {"auth_cancel_login", &auth_cancel_login},
    {"logout", &logout},
    {"vpn_connect", &vpn_connect},
    {"vpn_disconnect", &vpn_disconnect},
    {"get_stats", &get_stats},
    {"get_ping", &get_ping},
    {"preflight_run", &preflight_run},
    {"preflight", &preflight},
    {"get_brand", &get_brand},
    {"get_version", &get_version},
    {"get_app_info", &get_app_info},
    {"get_client_info", &get_client_info},
    {"get_auth_diag", &get_auth_diag},
    {"get_vpn_diag", &get_vpn_diag},
    {"get_log_paths", &get_log_paths},
    {"open_log_path", &open_log_path},
    {"open_event_viewer", &open_event_viewer},
    {"read_service_events", &read_service_events},
    {"run_health_checks", &run_health_checks},
    {"create_diagnostics_bundle", &create_diagnostics_bundle},
    {"security_snapshot", &security_snapshot},
    {"launch_rdp", &launch_rdp},
    {"open_external", &open_external},
    {"install_update", &install_update},
};

// The names range from 6 ("logout") to 25 bytes ("create_diagnostics_bundle").
constexpr std::size_t kMinName = 6;
// Also sets the size of the bucket array in find, which is indexed by name length without a check
// while it is filled. A longer name in the table would write past the end.
constexpr std::size_t kMaxName = 25;

// Returns the table row for an exact name, or null. A 9-byte name is compared only with get_state,
// get_stats, preflight and get_brand; "logout" is alone among the 6-byte ones.
const Entry* find(std::string_view name) {
  // Entries grouped by name length, so a lookup compares a handful of names.
  static const auto buckets = [] {
    std::array<std::vector<const Entry*>, kMaxName + 1> b;
    // The buckets hold pointers into kCommands, which lasts for the whole run, so a returned entry
    // never dangles. They are filled once, on the first lookup.
    for (const auto& e : kCommands) b[e.name.size()].push_back(&e);
    return b;
  }();
  // Has to come before the indexing below, since the name comes from the caller and may have any
  // length. An empty name stops here as well.
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  for (const Entry* e : buckets[name.size()]) {
    if (e->name == name) return e;
  }
  return nullptr;
}

}  // namespace

// An absent maxCount gives 50. A given 0 stays 0, because value_or replaces only an empty
// optional.
zv::Result<std::uint32_t> max_count_arg(const Invoke& call) {
  auto count = commands::optional_arg(call, "maxCount", zv::json::u32());
  if (!count) return std::move(count).take_error();
  return count->value_or(50);
}

// Agrees with invoke_handler on what counts as a command, as both ask find.
bool is_command(std::string_view name) { return find(name) != nullptr; }

// The result tells whether the name is a command, not whether the command succeeded. On false the
// call is neither moved nor answered, so the caller can still deal with it. On true it has been
// answered or moved away and must not be used again.
bool invoke_handler(Invoke& call, const zv::async::Executor& ex) {
  const Entry* entry = find(call.command());
  if (entry == nullptr) return false;
  if (entry->body == nullptr) {
    // flow_snapshot: answered here, on the thread that delivered the call.
    try {
      // This path does not go through run_command, so it needs its own step from exception to
      // rejection.
      reply(call, flow_snapshot(call.app()));
    } catch (const std::exception& e) {
      call.reject(e.what());
    }
    return true;
  }
  // The entry points into the static table and not into the call, so its body can still be read
  // although the call is moved in the same expression. The answer comes later, from run_command.
  zv::async::spawn(ex, run_command(std::move(call), entry->body));
  return true;
}

}  // namespace vorlix::app
