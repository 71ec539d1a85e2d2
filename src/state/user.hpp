// The signed-in user as the sign-in verified it and as the screen state,
// the dashboard's application list and the support functions read it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vorlix::state {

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

}  // namespace vorlix::state
