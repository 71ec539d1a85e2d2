/*
 * Checks that the brand document is read and written back exactly as expected. Texts go through
 * parse_brand_config, which gives either a configuration or an error text, and good results go on
 * through serialize_brand_config to be compared as text. The variants are made from kDocument by
 * edited, which looks for exact pieces of it, and the expected errors name lines and columns, so
 * its layout cannot change without changing the tests. The last test covers the path on which a
 * malformed document ends the process.
 */
#include "src/state/brand.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vorlix::state::BrandConfig;

// Opened in binary mode so that the bytes arrive unchanged for the comparison with the embedded
// text. A file that cannot be opened gives an empty string, which the caller has to check.
std::string shipped_file() {
  std::ifstream in(std::string(ZV_SOURCE_DIR) + "/brands/zarn/brand.json", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Line numbers below refer to this layout.
const std::string kDocument = R"({
  "keycloak": {
    "url": "https://sso.example.test",
    "realm": "example.test",
    "clientId": "zarn-vorlix-native",
    "redirectUri": "https://vpn.example.test/vorlix/callback"
  },
  "vpn": {
    "mode": "backend",
    "configEndpoint": "https://vpn.example.test/api/config"
  },
  "api": {
    "ccdEndpoint": "https://vpn.example.test/api/ccd"
  },
  "server": {
    "location": {
      "city": "Wien",
      "country": "AT"
    }
  },
  "rdp": {
    "zezUsername": "rdp",
    "zezHosts": ["10.0.0.5"]
  }
}
)";

// The section constants repeat kDocument byte for byte, with indentation, trailing comma and
// newline, so that replacing one by an empty string removes whole lines: six for this one, four
// for kVpnSection.
const char* kKeycloakSection = R"(  "keycloak": {
    "url": "https://sso.example.test",
    "realm": "example.test",
    "clientId": "zarn-vorlix-native",
    "redirectUri": "https://vpn.example.test/vorlix/callback"
  },
)";
const char* kVpnSection = R"(  "vpn": {
    "mode": "backend",
    "configEndpoint": "https://vpn.example.test/api/config"
  },
)";
// Only the value, without its key or the comma after it, so a case can put another value in its
// place and leave the line otherwise intact.
const char* kApiObject = R"({
    "ccdEndpoint": "https://vpn.example.test/api/ccd"
  })";
const char* kServerSection = R"(  "server": {
    "location": {
      "city": "Wien",
      "country": "AT"
    }
  },
)";

// kDocument with each `from` replaced by `to`, in order.
std::string edited(std::vector<std::pair<std::string, std::string>> edits) {
  std::string doc = kDocument;
  for (const auto& [from, to] : edits) {
    // Each search starts at the beginning of the text as the earlier edits left it, and only the
    // first match is replaced. A piece that is not found fails the test and names itself, so a
    // case cannot go on unnoticed with an unedited document.
    const auto at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) doc.replace(at, from.size(), to);
  }
  return doc;
}

// Gives the error text, or "ok" for a document that reads, so that a wrongly accepted one shows up
// as an ordinary text mismatch.
std::string outcome(const std::string& doc) {
  auto config = vorlix::state::parse_brand_config(doc);
  return config ? "ok" : config.error();
}

TEST(Brand, ShippedDocumentIsEmbeddedReadsAndSerialisesWithoutUserName) {
  const std::string file = shipped_file();
  ASSERT_FALSE(file.empty());
  // The embedded text has to equal the file byte for byte, so a build made before the file was
  // last changed fails here.
  EXPECT_EQ(vorlix::state::EMBEDDED_BRAND_JSON, file);
  EXPECT_EQ(file.back(), '\n');

  auto config = vorlix::state::parse_brand_config(vorlix::state::EMBEDDED_BRAND_JSON);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->keycloak.clientId, "zarn-vorlix-native");
  EXPECT_TRUE(vorlix::state::is_backend_mode(config->vpn.mode));
  EXPECT_TRUE(config->vpn.configEndpoint.ends_with("/api/config"));
  EXPECT_TRUE(config->api.ccdEndpoint.ends_with("/api/ccd"));
  EXPECT_TRUE(config->keycloak.redirectUri.ends_with("/vorlix/callback"));
  ASSERT_TRUE(config->rdp.has_value());
  EXPECT_EQ(config->rdp->zezUsername, "rdp");
  EXPECT_EQ(config->rdp->zezHosts.size(), 1u);
  EXPECT_EQ(vorlix::state::load_brand_config(), *config);

  // Written back: the document's content, compact, without zezUsername.
  auto expected = nlohmann::ordered_json::parse(file);
  // The user name is read, as checked above, but must not be written. The ordered JSON type keeps
  // the file's key order, so comparing the dumps checks the order of the fields as well as their
  // values.
  expected["rdp"].erase("zezUsername");
  auto written = vorlix::state::serialize_brand_config(*config);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, expected.dump());
  EXPECT_EQ(written->find("zezUsername"), std::string::npos);
}

TEST(Brand, DocumentsThatDoNotRead) {
  struct Case {
    const char* name;
    std::string doc;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"no vpn", edited({{kVpnSection, ""}}),
       "Error(\"missing field `vpn`\", line: 21, column: 1)"},
      {"no keycloak and no vpn", edited({{kKeycloakSection, ""}, {kVpnSection, ""}}),
       "Error(\"missing field `keycloak`\", line: 15, column: 1)"},
      {"second realm",
       edited({{R"("realm": "example.test",)",
                "\"realm\": \"example.test\",\n    \"realm\": \"b\","}}),
       "Error(\"duplicate field `realm`\", line: 5, column: 11)"},
      {"second server section", edited({{R"(  "rdp": {)", "  \"server\": null,\n  \"rdp\": {"}}),
       "Error(\"duplicate field `server`\", line: 21, column: 10)"},
      {"zezHosts as a string", edited({{R"(["10.0.0.5"])", R"("10.0.0.5")"}}),
       "Error(\"invalid type: string \\\"10.0.0.5\\\", expected a sequence\", line: 23, column: "
       "26)"},
      {"zezHosts holding a number", edited({{R"(["10.0.0.5"])", "[5]"}}),
       "Error(\"invalid type: integer `5`, expected a string\", line: 23, column: 18)"},
      {"api as an empty array", edited({{kApiObject, "[]"}}),
       "Error(\"invalid length 0, expected struct ApiConfig with 1 element\", line: 12, column: "
       "11)"},
      {"vpn as a string", edited({{R"("vpn": {)", R"("vpn": "x", "vpnx": {)"}}),
       "Error(\"invalid type: string \\\"x\\\", expected struct VpnConfig\", line: 8, column: 12)"},
      {"clientId in other case", edited({{R"("clientId")", R"("clientid")"}}),
       "Error(\"missing field `clientId`\", line: 7, column: 3)"},
      {"realm null", edited({{R"("example.test")", "null"}}),
       "Error(\"invalid type: null, expected a string\", line: 4, column: 17)"},
      {"something after the document", kDocument + "x",
       "Error(\"trailing characters\", line: 26, column: 1)"},
      {"missing comma", edited({{R"("mode": "backend",)", R"("mode": "backend")"}}),
       "Error(\"expected `,` or `}`\", line: 10, column: 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.doc), c.expected);
  }
}

TEST(Brand, DocumentsThatRead) {
  struct Case {
    const char* name;
    std::string doc;
    const char* written;  // serialize_brand_config of the result, from "server" on
  };
  // Unknown keys are skipped, whatever they hold. A missing server is written as null, while an
  // empty one stays an object whose location is null, so the two remain distinct. An array in
  // place of an object fills the fields by position: ["Wien", "AT"] gives city and country.
  const std::vector<Case> cases = {
      {"as given", kDocument,
       R"("server":{"location":{"city":"Wien","country":"AT"}},"rdp":{"zezHosts":["10.0.0.5"]}})"},
      {"unknown keys at every level",
       edited({{"{\n  \"keycloak\": {",
                "{\n  \"extra\": {\"a\": [1, {\"b\": null}]},\n  \"keycloak\": {"},
               {R"("realm": "example.test",)", R"("realm": "example.test", "port": 8443,)"}}),
       R"("server":{"location":{"city":"Wien","country":"AT"}},"rdp":{"zezHosts":["10.0.0.5"]}})"},
      {"no server", edited({{kServerSection, ""}}),
       R"("server":null,"rdp":{"zezHosts":["10.0.0.5"]}})"},
      {"server with a null location",
       edited({{kServerSection, "  \"server\": {\"location\": null},\n"}}),
       R"("server":{"location":null},"rdp":{"zezHosts":["10.0.0.5"]}})"},
      {"empty server", edited({{kServerSection, "  \"server\": {},\n"}}),
       R"("server":{"location":null},"rdp":{"zezHosts":["10.0.0.5"]}})"},
      {"rdp null", edited({{R"("rdp": {)", R"("rdp": null, "rdpx": {)"}}),
       R"("server":{"location":{"city":"Wien","country":"AT"}},"rdp":null})"},
      {"no remote-desktop hosts", edited({{R"(["10.0.0.5"])", "[]"}}),
       R"("server":{"location":{"city":"Wien","country":"AT"}},"rdp":{"zezHosts":[]}})"},
      {"api and location as arrays",
       edited({{kApiObject, R"(["https://vpn.example.test/api/ccd"])"},
               {R"({
      "city": "Wien",
      "country": "AT"
    })",
                R"(["Wien", "AT"])"}}),
       R"("server":{"location":{"city":"Wien","country":"AT"}},"rdp":{"zezHosts":["10.0.0.5"]}})"},
  };
  // No edit below changes what keycloak or api means, so both must equal those of the unedited
  // document in each case, even where api is given as an array.
  auto reference = vorlix::state::parse_brand_config(kDocument);
  ASSERT_TRUE(reference) << reference.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = vorlix::state::parse_brand_config(c.doc);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->keycloak, reference->keycloak);
    EXPECT_EQ(config->api, reference->api);
    auto written = vorlix::state::serialize_brand_config(*config);
    ASSERT_TRUE(written);
    // The sections before "server" are cut off, as the comparison with the reference deals with
    // keycloak and api. If the key were absent, find would return npos and substr would throw,
    // which also fails the test.
    EXPECT_EQ(written->substr(written->find("\"server\"")), c.written);
  }
  // The whole text once, to fix the order of all sections, the compact form without spaces and the
  // absence of zezUsername.
  EXPECT_EQ(
      *vorlix::state::serialize_brand_config(*reference),
      R"({"keycloak":{"url":"https://sso.example.test","realm":"example.test",)"
      R"("clientId":"zarn-vorlix-native","redirectUri":"https://vpn.example.test/vorlix/callback"},)"
      R"("vpn":{"mode":"backend","configEndpoint":"https://vpn.example.test/api/config"},)"
      R"("api":{"ccdEndpoint":"https://vpn.example.test/api/ccd"},)"
      R"("server":{"location":{"city":"Wien","country":"AT"}},"rdp":{"zezHosts":["10.0.0.5"]}})");
}

TEST(Brand, TextsAreKeptAsGivenAndEscapedWhenWritten) {
  // Raw strings let the backslashes reach the reader, which has to decode them itself.
  auto config =
      vorlix::state::parse_brand_config(edited({{R"("Wien")", R"(" Z\u00fcrich \"Nord\"\n")"},
                                                {R"("realm": "example.test")", R"("realm": "")"}}));
  ASSERT_TRUE(config) << config.error();
  // The leading space and the trailing newline survive: nothing is trimmed.
  EXPECT_EQ(config->server->location->city, " Zürich \"Nord\"\n");
  EXPECT_EQ(config->keycloak.realm, "");
  auto written = vorlix::state::serialize_brand_config(*config);
  ASSERT_TRUE(written);
  EXPECT_NE(written->find(R"("city":" Zürich \"Nord\"\n")"), std::string::npos) << *written;
  EXPECT_NE(written->find(R"("realm":"")"), std::string::npos);
}

TEST(Brand, OnlyTheExactWordSelectsBackendMode) {
  // Upper case, a space on either side, a trailing newline and the empty text must each fail to
  // match.
  for (const char* mode : {"Backend", " backend", "backend ", "", "BACKEND", "backend\n"}) {
    SCOPED_TRACE(mode);
    EXPECT_FALSE(vorlix::state::is_backend_mode(mode));
  }
  EXPECT_TRUE(vorlix::state::is_backend_mode("backend"));
  // Any mode reads; the word only decides.
  auto other =
      vorlix::state::parse_brand_config(edited({{R"("mode": "backend")", R"("mode": "Backend")"}}));
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(vorlix::state::is_backend_mode(other->vpn.mode));
}

// Puts a backslash before each character with a meaning in regular expressions, so a literal
// message can serve as a pattern: "brand.json" becomes "brand\.json". Unescaped, the parentheses
// in the message would form a group and no longer match themselves.
std::string regex_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]{}()\\*+?|^$").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

TEST(BrandDeathTest, MalformedDocumentStopsWithTheReadersError) {
  const std::string stop =
      "embedded brand.json is malformed — fix brands/zarn/brand.json and rebuild: "
      "Error(\"missing field `vpn`\", line: 21, column: 1)";
  // First the message is built from the reader's error alone, without ending anything.
  EXPECT_EQ(vorlix::state::brand_config_stop_message(outcome(edited({{kVpnSection, ""}}))), stop);
  // The load runs in a child process, because it exits. The child must leave with EXIT_FAILURE and
  // have the message in its standard error output.
  EXPECT_EXIT(vorlix::state::load_brand_config_from(edited({{kVpnSection, ""}})),
              testing::ExitedWithCode(EXIT_FAILURE), regex_escaped(stop));
}

}  // namespace
