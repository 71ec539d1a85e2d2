/*
 * Turns a user into JSON through one template for both nlohmann types, so the two overloads cannot
 * drift apart in their keys.
 */
#include "src/state/user.hpp"

namespace vorlix::state {
namespace {

template <class Json>
void write_user(Json& out, const UserInfo& user) {
  // Starts from an empty object, so nothing out held before survives.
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

}  // namespace vorlix::state
