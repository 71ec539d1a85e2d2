// A small application on the real shell and GTK backend, for the smoke test
// of a whole program: one frameless window serving a tiny page from memory
// under a strict policy, single instance, a tray menu that ends it. What the
// page reports is written to standard output for the test to read.
#include <string>

#include "base/log.hpp"
#include "shell/app.hpp"
#include "shell/plugins/log.hpp"
#include "shell/plugins/process.hpp"
#include "shell/plugins/single_instance.hpp"

namespace {

using namespace zv::shell;
constexpr std::string_view kLog = "smoke_app";

// Scripts may come only from the page's own origin, and nothing here allows inline ones. The
// inline script in kIndex therefore runs, and reports inline_ran, only if this policy is not in
// force.
constexpr std::string_view kPolicy = "default-src 'none'; script-src 'self'; style-src 'self'";

constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>smoke</title>
<script src="/assets/boot.js"></script>
<script>window.__ZARN_SHELL__.invoke("inline_ran", {});</script>
</head><body data-shell-drag-region>smoke</body></html>)";

// Reports the blocked inline script, then (after parsing, so an inline
// script that ran would have called first) that the page booted.
constexpr std::string_view kBoot = R"(
const shell = window.__ZARN_SHELL__;
document.addEventListener('securitypolicyviolation', (e) => {
  shell.invoke('csp_violation', { directive: e.violatedDirective });
});
document.addEventListener('DOMContentLoaded', () => {
  shell.invoke('booted', { origin: location.origin });
});)";

// Answers a request from memory. A path that is not listed gives nullopt, not an empty response.
std::optional<AssetResponse> serve(std::string_view path) {
  if (path == "" || path == "/" || path == "/index.html") {
    // The policy travels with the HTML document, because it is the document's policy that decides
    // which scripts may run in it. The script's own response needs no such header.
    return AssetResponse{
        200, "text/html", {{"Content-Security-Policy", std::string(kPolicy)}}, std::string(kIndex)};
  }
  if (path == "/assets/boot.js")
    return AssetResponse{200, "text/javascript", {}, std::string(kBoot)};
  return std::nullopt;
}

// A 32 x 32 emblem: a blue square with a white diagonal.
Icon emblem() {
  // Four bytes per pixel, row after row: 32 * 32 * 4 = 4096 bytes, zeroed first and then all
  // written by the loops.
  Icon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      // The byte offset of a pixel: x = 1, y = 2 gives (2 * 32 + 1) * 4 = 260.
      std::uint8_t* p = &icon.rgba[(y * 32 + x) * 4];
      const bool line = x == y;
      p[0] = line ? 255 : 20;
      p[1] = line ? 255 : 90;
      p[2] = 255;
      p[3] = 255;
    }
  }
  return icon;
}

// Shared by the second start and the tray's "show" entry. The window may be minimised, hidden or
// both, so both are undone before it takes the focus. Without a window named "main" nothing
// happens.
void show(const AppHandle& app) {
  if (auto window = app.get_window("main")) {
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
  }
}

}  // namespace

int main() {
  Builder builder;
  plugins::LogOptions logging;
  logging.targets = {plugins::LogTarget::to_stdout()};
  builder
      .plugin(plugins::single_instance([](const AppHandle& app, auto, auto) {
        zv::log::info(kLog, "[smoke] second start");
        show(app);
      }))
      .plugin(plugins::log(logging))
      .plugin(plugins::process());
  // Closing the window only hides it, so the program lives on in the tray. The "quit" entry ends
  // it through app.exit.
  builder.on_window_event([](const Window& window, WindowEvent& event) {
    if (event.kind() == WindowEvent::Kind::CloseRequested) {
      event.prevent_close();
      (void)window.hide();
    }
  });
  // The first step that fails ends the setup, and its error is moved out of the result and
  // returned.
  builder.setup([](const AppHandle& app) -> zv::Status {
    auto show_item = app.menu_item("show", "Anzeigen");
    if (!show_item) return std::move(show_item).take_error();
    auto quit_item = app.menu_item("quit", "Beenden");
    if (!quit_item) return std::move(quit_item).take_error();
    auto menu = app.menu({*show_item, *quit_item});
    if (!menu) return std::move(menu).take_error();
    TrayConfig tray;
    tray.id = "main-tray";
    tray.icon = app.default_window_icon();
    tray.tooltip = "Smoke App";
    tray.menu = std::move(*menu);
    tray.show_menu_on_left_click = false;
    // The ids compared here must stay equal to those given to menu_item above.
    tray.on_menu_event = [](const AppHandle& app, std::string_view id) {
      if (id == "show") show(app);
      if (id == "quit") app.exit(0);
    };
    return app.create_tray(std::move(tray));
  });
  // Returning false marks a command as not handled here. The three known ones are logged and then
  // resolved with a JSON null, so the page's call gets its answer.
  builder.invoke_handler([](Invoke& call) {
    const nlohmann::json* args = call.args();
    if (call.command() == "booted") {
      zv::log::info(kLog, "[smoke] page booted at {}", args->value("origin", ""));
    } else if (call.command() == "csp_violation") {
      zv::log::info(kLog, "[smoke] policy blocked {}", args->value("directive", ""));
    } else if (call.command() == "inline_ran") {
      zv::log::info(kLog, "[smoke] inline script ran");
    } else {
      return false;
    }
    call.resolve(nlohmann::json());
    return true;
  });

  ShellConfig config;
  config.product_name = "Smoke App";
  config.version = "0.0.1";
  config.identifier = "test.zarn.smoke";
  config.default_window_icon = emblem();
  WindowConfig window;
  window.title = "Smoke App";
  window.size = {448, 720};
  window.min_size = Size{400, 600};
  window.resizable = false;
  window.maximizable = false;
  window.decorations = false;
  window.centered = true;
  config.windows = {window};
  config.assets = serve;
  // Builder and configuration are both given up to build and must not be used afterwards.
  auto app = std::move(builder).build(std::move(config));
  if (!app) {
    std::fprintf(stderr, "building the application failed: %s\n", app.error().c_str());
    return 1;
  }
  return app->run();
}
