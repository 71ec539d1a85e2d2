// Test helper: Debian's glewlwyd as a second real OpenID provider, behind
// the proxy of tests/peers/glewlwyd-peer.mjs that gives it the realm's path
// layout on loopback over HTTPS. Its store lives in the peer's scratch
// folder. Needs the packages glewlwyd and sqlite3 (scripts/install-deps.sh)
// and `npm ci` in tests/peers.
#pragma once

#include <string>

#include "tests/common/oidc_peer.hpp"

namespace zv::test {

class GlewlwydPeer : public OidcPeer {
 public:
  GlewlwydPeer() : OidcPeer("glewlwyd-peer.mjs", std::vector<std::string>{"--dir", "{dir}"}) {}

  // Empty when the provider can run here, else what is missing.
  static std::string missing();
  // The account the proxy signs in without a login hint.
  static constexpr const char* kEmail = "alice@corp.test";
  static constexpr const char* kName = "Alice Example";
};

}  // namespace zv::test
