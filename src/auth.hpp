// The sign-in state: identity-provider settings, the HTTP client for every
// identity-provider request, the tokens, the verified user, the key-set cache
// and the sign-in flags. Lives in memory only; one instance per process, behind
// one asynchronous mutex owned by the caller.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if __has_include("src/brand.hpp")
#include "src/brand.hpp"
#define VORLIX_HAVE_BRAND_CONFIG 1
#endif

namespace vorlix {

#ifndef VORLIX_HAVE_BRAND_CONFIG
// The brand configuration's identity-provider section (until the brand module
// provides it).
struct KeycloakConfig {
  std::string url;
  std::string realm;
  std::string client_id;
  std::string redirect_uri;
};
#endif

// The signed-in user, taken over unchanged from the verified access token.
struct UserInfo {
  std::string sub;
  std::string name;
  std::string email;
  std::vector<std::string> groups;
  std::vector<std::string> rdpservers;
  std::vector<std::string> webapps;
  std::vector<std::string> sshservers;

  bool operator==(const UserInfo&) const = default;
};

// Written directly: keys in field order. Converted into a map value: sorted.
void to_json(nlohmann::ordered_json& out, const UserInfo& user);
void to_json(nlohmann::json& out, const UserInfo& user);

// A deep copy, for wherever the user leaves the locked state.
UserInfo copy_user_info(const UserInfo& user);

struct JwksCacheCell;  // the key-set cache behind its own mutex (auth.cpp)

class AuthManager {
 public:
  explicit AuthManager(KeycloakConfig keycloak);

  // Read-only after construction.
  KeycloakConfig keycloak;
  std::string oidc_base;             // url + "/realms/" + realm + "/protocol/openid-connect"
  std::string post_logout_redirect;  // redirectUri
  std::string issuer;                // url + "/realms/" + realm
  std::shared_ptr<JwksCacheCell> jwks;

  // Changed by the sign-in flows, always under the caller's lock.
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<UserInfo> user;
  std::optional<std::uint64_t> expires_at;  // Unix milliseconds
  bool session_active = false;
  bool login_in_progress = false;
  std::uint32_t refresh_failures = 0;
  // Stops the loopback listener of the running sign-in.
  std::optional<std::function<void()>> login_cancel;
};

}  // namespace vorlix
