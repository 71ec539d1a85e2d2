/*
 * Sets sections of a CorePeer's brand, calls get_brand and get_version through its backend and
 * checks the JSON replies for content, key order, nulls and a withheld user name.
 */
#include <gtest/gtest.h>

#include "tests/common/core_peer.hpp"

namespace {

using vorlix::testing::CorePeer;
using zv::shell::CallReply;

TEST(BrandAndVersionCommands, AnswerTheCompiledInValuesWithoutTheRdpUserName) {
  CorePeer core;
  core.brand->rdp = vorlix::state::RdpConfig{"zez-admin", {"10.20.0.10", "10.20.0.11"}};
  core.brand->server = vorlix::state::ServerConfig{std::nullopt};

  const CallReply brand = core.backend->call("get_brand");
  ASSERT_TRUE(brand.ok) << brand.data;
  // Searching the raw text catches the user name under whatever key it might appear, not just
  // inside rdp.
  EXPECT_EQ(brand.data.find("zez-admin"), std::string::npos);
  // ordered_json keeps the keys as the reply lists them; plain json would sort them, and the
  // expected list below, which starts with keycloak, could not match.
  const auto doc = nlohmann::ordered_json::parse(brand.data);
  EXPECT_EQ(doc["rdp"],
            nlohmann::ordered_json::parse(R"({"zezHosts":["10.20.0.10","10.20.0.11"]})"));
  EXPECT_TRUE(doc["server"]["location"].is_null());
  EXPECT_EQ(doc["keycloak"]["clientId"], core.brand->keycloak.clientId);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"keycloak", "vpn", "api", "server", "rdp"}));

  // Asking again changes nothing.
  EXPECT_EQ(core.backend->call("get_brand"), brand);
  EXPECT_EQ(core.backend->call("get_version"), (CallReply{true, "\"0.13.0\""}));
  EXPECT_EQ(core.backend->call("get_version"), (CallReply{true, "\"0.13.0\""}));
}

TEST(BrandAndVersionCommands, AbsentSectionsAreNull) {
  CorePeer core;
  core.brand->rdp.reset();
  core.brand->server.reset();
  const CallReply brand = core.backend->call("get_brand");
  ASSERT_TRUE(brand.ok) << brand.data;
  const auto doc = nlohmann::json::parse(brand.data);
  EXPECT_TRUE(doc["rdp"].is_null());
  EXPECT_TRUE(doc["server"].is_null());
}

}  // namespace
