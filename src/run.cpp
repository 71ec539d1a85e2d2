// The run routine: kept apart from the rest of the start-up module because it
// links the real window backend and the embedded front end, which test
// programs do without.
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/log.hpp"
#include "shell/plugins/log.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/process.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/updater.hpp"
#include "shell/plugins/window_state.hpp"
#include "src/app/invoke.hpp"
#include "src/app/lib.hpp"
#include "src/auth/refresh.hpp"
#include "src/commands/preflight.hpp"
#include "src/context/app_context.hpp"
#include "src/context/asset_table.hpp"
#include "src/state/brand.hpp"
#include "src/state/flow.hpp"
#include "src/state/shared_state.hpp"
#include "src/support/diagnostics.hpp"
#include "src/support/health.hpp"
#include "src/support/update.hpp"
#include "src/vpn/ccd.hpp"

namespace vorlix::app {

using namespace vorlix::state;
using namespace vorlix::context;
using namespace vorlix::auth;
using namespace vorlix::vpn;

namespace {

// The one argument the program knows: --automation, which lets a WebDriver
// session drive the window in a build made for that.
constexpr std::string_view kStartTarget = "zarn_vorlix_lib";

bool automation_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") return true;
  }
  return false;
}

// A start that cannot go on says why on standard error and in the log file:
// a program started from a desktop has no terminal to show the first.
// Nothing has been set up to write the log yet, so the line goes there
// directly; without a usable log folder standard error is all there is.
void say_start_refused(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  const zv::log::Record record{zv::log::Level::Error, kStartTarget, text,
                               std::chrono::system_clock::now()};
  (void)zv::shell::plugins::append_to_log_file(std::string(IDENTIFIER), std::string(PRODUCT_NAME),
                                               record);
}

// What a signed-in, connected program holds open is about 50 descriptors
// (WebKit's shared memory and sockets, the pipe, the log, the loopback
// listener, the transfers); below this many a burst can exhaust them, and
// WebKit then freezes the window without a word.
constexpr rlim_t kDescriptorsWanted = 256;

struct DescriptorLimit {
  rlim_t before = 0;
  rlim_t now = 0;
  rlim_t hard = 0;
  int error = 0;  // of the raise, when it failed
};

// Desktop sessions hand programs a soft limit of 1024 or less while the hard
// one is far higher: the soft one goes up to the hard one, as browsers do.
DescriptorLimit raise_descriptor_limit() {
  DescriptorLimit out;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    out.error = errno;
    return out;
  }
  out.before = out.now = limit.rlim_cur;
  out.hard = limit.rlim_max;
  if (limit.rlim_cur == limit.rlim_max) return out;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    out.error = errno;
    return out;
  }
  out.now = limit.rlim_cur;
  return out;
}

std::string limit_text(rlim_t value) {
  return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
}

// Once the log is set up.
void log_descriptor_limit(const DescriptorLimit& d) {
  if (d.error != 0) {
    zv::log::warn(kStartTarget, "[start] descriptor limit not raised ({} of {}): {}",
                  limit_text(d.before), limit_text(d.hard), std::strerror(d.error));
  } else if (d.now != d.before) {
    zv::log::info(kStartTarget, "[start] descriptor limit raised from {} to {}",
                  limit_text(d.before), limit_text(d.now));
  }
  if (d.now != RLIM_INFINITY && d.now < kDescriptorsWanted) {
    zv::log::warn(kStartTarget,
                  "[start] descriptor limit {} is below the {} a signed-in, connected program "
                  "should have; raise the hard limit (ulimit -Hn) if the window stops answering",
                  limit_text(d.now), kDescriptorsWanted);
  }
}

}  // namespace

void run(int argc, char** argv) {
  const DescriptorLimit descriptors = raise_descriptor_limit();
  // Before any thread starts and before WebKit reads the environment.
  const bool automation = automation_requested(argc, argv);
  if (automation && !zv::shell::default_backend_allows_automation()) {
    say_start_refused("--automation: this build does not allow automation");
    std::_Exit(2);
  }
  if (!automation) {
    // With either set WebKit opens an inspector port for the page, even
    // though it refuses to be automated.
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }

  // 1. The brand document; a malformed one stops the program here.
  auto parsed_brand = parse_brand_config(EMBEDDED_BRAND_JSON);
  if (!parsed_brand) {
    say_start_refused(brand_config_stop_message(parsed_brand.error()));
    std::exit(EXIT_FAILURE);
  }
  BrandConfig brand = std::move(parsed_brand).value();

  // The runtime every command and background task runs on, handed to each
  // piece that starts tasks. It is never destroyed: the process ends without
  // waiting for work still blocked on its pool (a slow public-address
  // fetch, say).
  auto* runtime = new zv::async::Runtime;
  const zv::async::Executor ex = runtime->executor();

  // 2.-5. Shared state. The flow orchestrator is attached to the
  // application in the setup hook; the managers move its machines.
  auto flow = std::make_shared<FlowOrchestrator>();
  AuthOptions auth_options;
#ifdef ZV_TEST_TIMING
  // Only a test build lets the end-to-end runs shorten the token watcher's
  // waits, so that refresh faults show within seconds.
  if (const char* timing = std::getenv("ZV_TEST_REFRESH"); timing && *timing) {
    auto parsed = parse_refresh_durations(timing);
    if (!parsed.ok()) {
      say_start_refused("ZV_TEST_REFRESH: " + parsed.error());
      std::_Exit(2);
    }
    auth_options.refresh = *parsed;
  }
#endif
  auto auth = std::make_shared<SharedAuth>(brand.keycloak, flow, std::move(auth_options));
  auto vpn = std::make_shared<SharedVpn>(ex, flow);
  auto ccd = make_ccd_client(brand);
  auto wan_ip = std::make_shared<SharedWanIp>();

  // 6. Plug-ins, in this order.
  zv::shell::Builder builder;
  builder.plugin(zv::shell::plugins::opener());
  builder.plugin(zv::shell::plugins::single_instance(on_second_instance));
  zv::shell::plugins::LogOptions log_options;
  log_options.level = zv::log::Level::Debug;
  log_options.targets = {zv::shell::plugins::LogTarget::to_stdout(),
                         zv::shell::plugins::LogTarget::to_file(log_file_filter),
                         zv::shell::plugins::LogTarget::to_page()};
  builder.plugin(zv::shell::plugins::log(std::move(log_options)));
  builder.plugin(zv::shell::plugins::window_state());
  builder.plugin(zv::shell::plugins::process());
  builder.plugin(zv::shell::plugins::updater(ex));

  // 7. Shared state, in this order.
  builder.manage(flow);
  builder.manage(std::make_shared<commands::PreflightTurn>());
  builder.manage(std::make_shared<BrandConfig>(std::move(brand)));
  builder.manage(auth);
  builder.manage(vpn);
  builder.manage(ccd);
  builder.manage(wan_ip);
  builder.manage(std::make_shared<SharedTelemetry>());
  builder.manage(std::make_shared<support::SupportSettingsCell>());
  builder.manage(std::make_shared<support::HealthClient>());
  builder.manage(std::make_shared<support::UpdateRuns>());

  // 8. Handlers.
  builder.on_window_event(on_main_window_event);
  builder.setup([handles = SetupHandles{auth, vpn, wan_ip, ex}](
                    const zv::shell::AppHandle& handle) { return setup(handle, handles); });
  builder.invoke_handler([ex](zv::shell::Invoke& call) { return invoke_handler(call, ex); });

  // 9. The application context, built on a thread of its own.
  auto context = build_context_on_thread(embedded_asset_table());
  if (context.code() == NoContextThread) {
    say_start_refused(context.error());
    std::abort();
  }
  if (!context.ok()) {
    say_start_refused("building the application context failed during creation: " +
                      context.error());
    std::_Exit(101);
  }

  // 10. The application.
  auto shell_config = make_shell_config(*context);
  shell_config.automation = automation;
  auto app = builder.build(std::move(shell_config));
  if (!app.ok()) {
    say_start_refused("building the application failed: " + app.error());
    std::abort();
  }

  log_descriptor_limit(descriptors);

  // 11. The event loop owns the main thread from here on. The application
  // is dropped before the process ends so that the backend cleans up after
  // itself (the tray image, WebKit's processes).
  int code = 0;
  {
    zv::shell::App running = std::move(app).value();
    code = running.run(RunEvents(ex));
  }
  // The window position was saved when the loop ended and the log sinks
  // write through; the process ends with the code without joining the
  // runtime's threads.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace vorlix::app
