/*
 * Fills the sign-in state from the identity-provider settings and writes the user as JSON, with
 * one template for both JSON types so that their fields cannot drift apart.
 */
#include "src/auth.hpp"

namespace vorlix {

// Defined ahead of the constructor, since make_shared needs the complete type.
struct JwksCacheCell {};

namespace {

template <class Json>
void write_user(Json& out, const UserInfo& user) {
  out = Json::object();
  out["sub"] = user.sub;
  out["name"] = user.name;
  out["email"] = user.email;
  out["groups"] = user.groups;
  out["rdpservers"] = user.rdpservers;
  out["webapps"] = user.webapps;
  out["sshservers"] = user.sshservers;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const UserInfo& user) { write_user(out, user); }
void to_json(nlohmann::json& out, const UserInfo& user) { write_user(out, user); }

UserInfo copy_user_info(const UserInfo& user) { return user; }

// The initializers read the member keycloak, not the moved-from parameter, which works because
// keycloak is declared first.
AuthManager::AuthManager(KeycloakConfig keycloak_config)
    : keycloak(std::move(keycloak_config)),
      oidc_base(keycloak.url + "/realms/" + keycloak.realm + "/protocol/openid-connect"),
      post_logout_redirect(keycloak.redirect_uri),
      issuer(keycloak.url + "/realms/" + keycloak.realm),
      jwks(std::make_shared<JwksCacheCell>()) {}

}  // namespace vorlix
