/*
 * Assembles the application record in one pass from compile-time constants and the asset table
 * handed in. The configuration and the updater's key come first, then the version is parsed, and
 * the finished parts are moved into one AppContext at the end, so a caller never receives a
 * half-filled record.
 */
#include "src/context/app_context.hpp"

#include "base/demo_runtime.hpp"

namespace vorlix::context {

nlohmann::ordered_json UpdaterSettings::to_json() const {
  // ordered_json writes keys in the order they were inserted, so the two assignments below fix the
  // output order.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["endpoints"] = endpoints;
  out["pubkey"] = pubkey;
  return out;
}

zv::Result<AppContext> build_app_context(AssetTable assets) {
  AppConfig config;
  config.product_name = PRODUCT_NAME;
  config.version = VERSION;
  config.identifier = IDENTIFIER;
  config.windows.push_back(WindowConfig{});
  config.security = SecurityConfig{std::string(PRODUCTION_CSP), std::string(DEVELOPMENT_CSP)};
  config.dev_url = DEV_URL;
  config.frontend_dist = FRONTEND_DIST;
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.ico"};
  // The demo deployment's key is made by the demo stack at each start and
  // left in its run-time folder; a production build's is compiled in.
  std::string pubkey(state::deployment::UPDATER_PUBKEY);
  // A key file that cannot be read leaves the key empty; building goes on without an error.
  if (zv::demo::is_demo_build()) {
    pubkey = zv::demo::read_file(zv::demo::kUpdaterKeyFile).value_or("");
  }
  UpdaterSettings updater{{std::string(UPDATE_MANIFEST_URL)}, std::move(pubkey)};
  config.plugins.emplace("updater", updater.to_json());

  auto version = zv::parse_semver(VERSION);
  // The single failure exit of this function.
  if (!version) return zv::err("failed to parse the package version: " + version.error());
  PackageInfo package{std::string(PRODUCT_NAME), std::move(*version), "", "",
                      std::string(PACKAGE_NAME)};

  AppContext context;
  context.config = std::move(config);
  context.package_info = std::move(package);
  context.default_window_icon = DEFAULT_WINDOW_ICON;
  context.assets = std::make_shared<const AssetLookup>(assets);
  return context;
}

zv::Result<AppContext> run_context_builder(AssetTable assets) { return build_app_context(assets); }

}  // namespace vorlix::context
