// The deployment's brand configuration: identity provider, VPN backend,
// server location and remote-desktop defaults, compiled in from
// brands/zarn/brand.json and read once at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorlix::state {

// The bytes of brands/zarn/brand.json, embedded at build time.
extern const std::string_view EMBEDDED_BRAND_JSON;

struct KeycloakConfig {
  std::string url;
  std::string realm;
  std::string clientId;
  std::string redirectUri;
  bool operator==(const KeycloakConfig&) const = default;
};

struct VpnConfig {
  std::string mode;  // "backend" turns backend mode on; any other text is off
  std::string configEndpoint;
  bool operator==(const VpnConfig&) const = default;
};

struct ApiConfig {
  std::string ccdEndpoint;
  bool operator==(const ApiConfig&) const = default;
};

struct LocationConfig {
  std::string city;
  std::string country;
  bool operator==(const LocationConfig&) const = default;
};

struct ServerConfig {
  std::optional<LocationConfig> location;
  bool operator==(const ServerConfig&) const = default;
};

struct RdpConfig {
  std::string zezUsername;  // stays in the core: never serialised
  std::vector<std::string> zezHosts;
  bool operator==(const RdpConfig&) const = default;
};

struct BrandConfig {
  KeycloakConfig keycloak;
  VpnConfig vpn;
  ApiConfig api;
  std::optional<ServerConfig> server;
  std::optional<RdpConfig> rdp;
  bool operator==(const BrandConfig&) const = default;
};

// Exactly "backend", byte for byte: "Backend" or " backend" is not.
bool is_backend_mode(std::string_view mode);

// Reads a brand document. The error text is the reader's error in its debug
// form, e.g. Error("missing field `vpn`", line: 21, column: 1).
zv::Result<BrandConfig> parse_brand_config(std::string_view text);

// The stop message for a document that does not read.
std::string brand_config_stop_message(const std::string& error);

// Reads EMBEDDED_BRAND_JSON; a malformed document stops the program with the
// stop message on stderr.
BrandConfig load_brand_config();
// The same for any text (what load_brand_config does with the embedded one).
BrandConfig load_brand_config_from(std::string_view text);

// Compact JSON in field order; `server`, `location` and `rdp` always present
// (null when absent); `rdp` carries `zezHosts` only.
zv::Result<std::string> serialize_brand_config(const BrandConfig& config);

}  // namespace vorlix::state
