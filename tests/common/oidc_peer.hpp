// Test helper: the real OpenID provider of tests/peers (npm oidc-provider) on
// loopback over HTTPS, with the realm's path layout and a test CA made at run
// time. Needs `npm ci` in tests/peers (scripts/install-deps.sh does it).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/common/temp_dir.hpp"
#include "tests/common/tls_server.hpp"

namespace zv::test {

class OidcPeer {
 public:
  explicit OidcPeer(std::string realm = "zarn", std::string client_id = "zarn-vorlix-native");
  // Another provider script of tests/peers with the same start-up (--cert,
  // --key, --realm, --client, --exit-with-stdin, the ready line) and these
  // further arguments, in which "{dir}" stands for the peer's scratch folder.
  OidcPeer(const std::string& script, std::vector<std::string> extra_args,
           std::string realm = "zarn", std::string client_id = "zarn-vorlix-native");
  ~OidcPeer();
  OidcPeer(const OidcPeer&) = delete;
  OidcPeer& operator=(const OidcPeer&) = delete;

  const std::string& base_url() const { return base_; }  // "https://127.0.0.1:PORT"
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }  // its certificates and log
  const std::string& issuer() const { return issuer_; }
  const std::string& ca_pem() const { return pki_.ca_pem(); }
  // The registered post-logout address (plain HTTP on loopback).
  const std::string& logged_out_url() const { return logged_out_; }
  // Path on the peer that runs a whole sign-in and answers with the token response.
  static constexpr const char* kSignInPath = "/peer/sign-in";

 private:
  TestPki pki_;
  TempDir tmp_;
  std::string dir_ = tmp_.path().string();
  pid_t pid_ = -1;
  int lifeline_ = -1;  // the writing end of the peer's standard input
  std::string base_, issuer_, logged_out_;
};

}  // namespace zv::test
