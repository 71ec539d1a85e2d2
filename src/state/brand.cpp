/*
 * Turns brand JSON text into a BrandConfig and writes one back out as JSON. Reading is driven by a
 * table of field descriptions that parse_brand_config hands to the JSON reader, while writing
 * builds its tree by hand, so a new field has to be added in both places. parse_brand_config
 * returns a failure to its caller; the load functions go through it too, but print the failure and
 * end the process. The only state kept between calls is the table, which is built once.
 */
#include "src/state/brand.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"

namespace vorlix::state {

namespace {

namespace json = zv::json;

// The function-local statics are built on the first call, in the order written, and later calls
// return the same object. Inner records come first because the outer ones take them as arguments:
// location goes into server, and server into brand.
const json::Record<BrandConfig>& brand_record() {
  static const auto keycloak = json::Record<KeycloakConfig>("KeycloakConfig")
                                   .field("url", &KeycloakConfig::url)
                                   .field("realm", &KeycloakConfig::realm)
                                   .field("clientId", &KeycloakConfig::clientId)
                                   .field("redirectUri", &KeycloakConfig::redirectUri);
  static const auto vpn = json::Record<VpnConfig>("VpnConfig")
                              .field("mode", &VpnConfig::mode)
                              .field("configEndpoint", &VpnConfig::configEndpoint);
  static const auto api =
      json::Record<ApiConfig>("ApiConfig").field("ccdEndpoint", &ApiConfig::ccdEndpoint);
  static const auto location = json::Record<LocationConfig>("LocationConfig")
                                   .field("city", &LocationConfig::city)
                                   .field("country", &LocationConfig::country);
  static const auto server = json::Record<ServerConfig>("ServerConfig")
                                 .field("location", &ServerConfig::location, location);
  static const auto rdp = json::Record<RdpConfig>("RdpConfig")
                              .field("zezUsername", &RdpConfig::zezUsername)
                              .field("zezHosts", &RdpConfig::zezHosts);
  static const auto brand = json::Record<BrandConfig>("BrandConfig")
                                .field("keycloak", &BrandConfig::keycloak, keycloak)
                                .field("vpn", &BrandConfig::vpn, vpn)
                                .field("api", &BrandConfig::api, api)
                                .field("server", &BrandConfig::server, server)
                                .field("rdp", &BrandConfig::rdp, rdp);
  return brand;
}

}  // namespace

bool is_backend_mode(std::string_view mode) { return mode == "backend"; }

zv::Result<BrandConfig> parse_brand_config(std::string_view text) {
  auto config = json::read(text, brand_record());
  if (!config) return zv::err(config.failure().debug());
  return std::move(config).value();
}

// Shared by load_brand_config_from and the start-up routine, which calls parse_brand_config
// itself, so both stop with the same wording.
std::string brand_config_stop_message(const std::string& error) {
  return "embedded brand.json is malformed — fix brands/zarn/brand.json and rebuild: " + error;
}

BrandConfig load_brand_config_from(std::string_view text) {
  auto config = parse_brand_config(text);
  if (!config) {
    // Only a broken build gets here, before anything else exists.
    std::fprintf(stderr, "%s\n", brand_config_stop_message(config.error()).c_str());
    std::fflush(stderr);
    std::exit(EXIT_FAILURE);
  }
  return std::move(config).value();
}

BrandConfig load_brand_config() { return load_brand_config_from(EMBEDDED_BRAND_JSON); }

zv::Result<std::string> serialize_brand_config(const BrandConfig& config) {
  using ordered = nlohmann::ordered_json;
  ordered keycloak = ordered::object();
  keycloak["url"] = config.keycloak.url;
  keycloak["realm"] = config.keycloak.realm;
  keycloak["clientId"] = config.keycloak.clientId;
  keycloak["redirectUri"] = config.keycloak.redirectUri;
  ordered vpn = ordered::object();
  vpn["mode"] = config.vpn.mode;
  vpn["configEndpoint"] = config.vpn.configEndpoint;
  ordered api = ordered::object();
  api["ccdEndpoint"] = config.api.ccdEndpoint;
  // Starts as null and becomes an object only if the optional holds a value. No server gives
  // "server":null, while a server without a location gives "server":{"location":null}.
  ordered server = nullptr;
  if (config.server) {
    ordered location = nullptr;
    if (config.server->location) {
      location = ordered::object();
      location["city"] = config.server->location->city;
      location["country"] = config.server->location->country;
    }
    server = ordered::object();
    server["location"] = std::move(location);
  }
  ordered rdp = nullptr;
  if (config.rdp) {
    rdp = ordered::object();
    // zezUsername is left out on purpose, so the output does not carry everything that was read.
    rdp["zezHosts"] = config.rdp->zezHosts;
  }
  // An ordered_json object keeps insertion order, so these assignments fix the order of the keys
  // in the output; plain nlohmann::json would sort them by name.
  ordered root = ordered::object();
  root["keycloak"] = std::move(keycloak);
  root["vpn"] = std::move(vpn);
  root["api"] = std::move(api);
  root["server"] = std::move(server);
  root["rdp"] = std::move(rdp);
  try {
    // An indent of -1 gives a single line. With the replace handler, invalid UTF-8 in a string
    // becomes U+FFFD instead of throwing.
    return root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return zv::err(e.what());
  }
}

}  // namespace vorlix::state
