// An identity provider that answers what the real one cannot be made to
// (odd statuses, missing members, forged signatures, a token request held
// back): its token endpoint runs a scripted function, its key set holds one
// ES256 key, and tokens() mints access tokens that verify against it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "tests/common/jwt_forge.hpp"
#include "tests/common/tls_server.hpp"

namespace vorlix::testing {

// Handlers run on the server's threads while the test calls in from its own, so m_ guards what
// both sides touch: the script, the counter, the recorded bodies and the logout status.
class FakeIdp {
 public:
  using Answer = std::pair<int, std::string>;
  using Script = std::function<Answer(const httplib::Request&)>;
  // issuer() spells out the /realms/zarn part again, so the two must change together.
  static constexpr const char* kRealm = "/realms/zarn/protocol/openid-connect";

  FakeIdp() : key_(zv::test::SigningKey::generate("ES256")), tls_(pki_) {
    tls_.server().Post(std::string(kRealm) + "/token",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         Script script;
                         {
                           std::unique_lock lock(m_);
                           ++token_requests_;
                           bodies_.push_back(req.body);
                           // Copied under the lock and run after its release: a script that waits
                           // at a Gate then blocks neither script() nor token_requests() in the
                           // test, and the request it holds is already counted.
                           script = script_;
                         }
                         auto [status, body] = script(req);
                         res.status = status;
                         res.set_content(body, "application/json");
                       });
    tls_.server().Get(std::string(kRealm) + "/certs",
                      [this](const httplib::Request&, httplib::Response& res) {
                        nlohmann::json jwk = key_.public_jwk();
                        // Must equal the kid that access_token() writes in its headers, by which a
                        // verifier picks the key.
                        jwk["kid"] = "fake-1";
                        jwk["alg"] = "ES256";
                        jwk["use"] = "sig";
                        res.set_content(nlohmann::json{{"keys", {jwk}}}.dump(), "application/json");
                      });
    for (const char* path : {"/logout", "/revoke"}) {
      tls_.server().Post(std::string(kRealm) + path,
                         [this](const httplib::Request&, httplib::Response& res) {
                           std::lock_guard lock(m_);
                           res.status = logout_status_;
                         });
    }
    // One request per connection, so no idle kept-alive connection is left to wait for when the
    // server stops.
    tls_.server().set_keep_alive_max_count(1);
    // Last, with the routes registered and the members built, so no request meets a half-made
    // object.
    tls_.start();
  }

  std::string base() const { return tls_.base_url(); }
  const std::string& ca() const { return pki_.ca_pem(); }
  std::string issuer() const { return base() + "/realms/zarn"; }

  void script(Script s) {
    std::lock_guard lock(m_);
    // A request already running keeps the copy it took; the next one gets this script.
    script_ = std::move(s);
  }
  void answer(int status, std::string body) {
    script([status, body](const httplib::Request&) { return Answer{status, body}; });
  }
  // What /logout and /revoke answer.
  void logout_status(int status) {
    std::lock_guard lock(m_);
    logout_status_ = status;
  }
  int token_requests() {
    std::lock_guard lock(m_);
    return token_requests_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(m_);
    return bodies_;
  }

  // An access token of the realm for `email`; `forged` signs with another key.
  std::string access_token(const std::string& email,
                           std::vector<std::string> groups = {"vpn-access"},
                           bool forged = false) const {
    nlohmann::json claims = {{"iss", issuer()},
                             {"sub", "sub-" + email},
                             {"email", email},
                             {"azp", "zarn-vorlix-native"},
                             {"acr", "2"},
                             {"groups", groups},
                             {"exp", std::time(nullptr) + 300}};
    const nlohmann::json header = {{"alg", "ES256"}, {"kid", "fake-1"}};
    // The header still names fake-1, so the published key is found and the token fails on its
    // signature, not on the key lookup.
    if (forged) return zv::test::SigningKey::generate("ES256").sign(header, claims);
    return key_.sign(header, claims);
  }
  // A token response; members left out by name.
  std::string token_response(const std::string& email, std::vector<std::string> omit = {},
                             bool forged = false) const {
    nlohmann::json r = {{"access_token", access_token(email, {"vpn-access"}, forged)},
                        {"refresh_token", "rt-" + email},
                        {"id_token", "id-" + email},
                        {"expires_in", 300},
                        {"token_type", "Bearer"}};
    // A name the answer lacks is passed over silently, so a misspelt one omits nothing.
    for (const auto& name : omit) r.erase(name);
    return r.dump();
  }

 private:
  // Declared before tls_, which is built from it.
  zv::test::TestPki pki_;
  zv::test::SigningKey key_;
  zv::test::TlsServer tls_;
  std::mutex m_;
  Script script_ = [](const httplib::Request&) { return Answer{500, "{}"}; };
  int token_requests_ = 0;
  int logout_status_ = 200;
  std::vector<std::string> bodies_;
};

// A gate a scripted answer waits at until the test opens it.
class Gate {
 public:
  // Counts the arrival before blocking and wakes wait_until_waiting(), which shares cv_. After 30
  // seconds the wait ends even with the gate shut, so a forgotten open() cannot hang the server
  // for good.
  void wait() {
    std::unique_lock lock(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }
  // False when nobody arrives within 30 seconds. The count never goes down, so an earlier arrival
  // satisfies it at once.
  bool wait_until_waiting() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard lock(m_);
    // Never reset: later arrivals pass straight through.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

}  // namespace vorlix::testing
