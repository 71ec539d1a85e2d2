/*
 * Implements the demo peers that live inside the stack's own process: a fake VPN service on a
 * local socket, a TLS backend that accepts only requests with a valid token and DPoP proof, and a
 * TLS release server that offers an update manifest and installer. All of them write to one
 * EventLog, which they reach by reference or pointer, so it must outlive them. The backend fetches
 * the provider's signing keys when a token first names an unknown one, so the provider has to be
 * listening by then. Requests and control switches may arrive on different threads, hence the
 * locks around shared state.
 */
#include "tools/demo/stack.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <ctime>
#include <set>

#include "base/base64url.hpp"
#include "base/crypto.hpp"
#include "base/http.hpp"
#include "shell/plugins/updater.hpp"
#include "tests/common/dpop_check.hpp"

namespace zv::demo_stack {

using namespace std::chrono_literals;

void exclusive_port(httplib::Server& server) {
  // httplib's default also sets SO_REUSEPORT, which would let a second
  // stack share the port silently instead of failing to bind.
  server.set_socket_options([](socket_t sock) {
    // SO_REUSEADDR alone still lets a restarted stack bind a port whose old connections linger in
    // TIME_WAIT.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

// --- EventLog --------------------------------------------------------------

void EventLog::add(std::string peer, std::string what, json status, json extra) {
  // Milliseconds on the steady clock since start_, so a change of the wall clock cannot bend the
  // timeline. The record is built before the lock is taken, so two threads may append in a
  // slightly different order from their t values.
  const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start_)
                     .count();
  json record = {{"peer", std::move(peer)},
                 {"what", std::move(what)},
                 {"status", std::move(status)},
                 {"t", t}};
  if (extra.is_object()) {
    // Extras land beside the fixed fields, and one named like a fixed field replaces it.
    for (auto& [k, v] : extra.items()) record[k] = v;
  }
  std::lock_guard lock(m_);
  records_.push_back(std::move(record));
}

json EventLog::all() const {
  // The records are copied under the lock, so the caller can serialise the result while peers go
  // on logging.
  std::lock_guard lock(m_);
  return json(records_);
}

// --- DemoService -----------------------------------------------------------

struct DemoService::State {
  // The state of one service run; start() makes a fresh one, so a restart forgets the tunnel and
  // counts leases from 1 again.
  std::string state = "disconnected";
  // Lies in the future while the second factor is pending. Comparing it with the current time is
  // what moves the tunnel to connected; no timer changes the state.
  std::optional<std::chrono::steady_clock::time_point> connected_at;
  unsigned leases = 0;
};

namespace {

using zv::fake::Action;

std::uint64_t unix_seconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

json state_event(const std::string& state) { return {{"event", "state"}, {"state", state}}; }

// How long the tunnel waits for the second factor with auth-pending on.
constexpr std::chrono::milliseconds kAuthPendingFor{3000};

// What a connected tunnel would have carried by now: a steady download
// with a lighter upload, so the dashboard's counters rise every second.
json stats_of(const DemoService::State* s, std::chrono::steady_clock::time_point now) {
  std::uint64_t in = 0, out = 0;
  // While the second factor is pending the difference would be negative and turn huge as an
  // unsigned number, so the counters stay 0 until connected_at.
  if (s->connected_at && now >= *s->connected_at) {
    // Ten seconds after connecting, in is 2048 + 10000 * 48 = 482048 and out is 1024 + 10000 * 12
    // = 121024, which gives 401 packets in and 201 out.
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *s->connected_at).count());
    in = 2048 + ms * 48;  // ~48 kB/s
    out = 1024 + ms * 12;
  }
  return {{"bytesIn", in},
          {"bytesOut", out},
          {"packetsIn", in / 1200},
          {"packetsOut", out / 600},
          {"lastPacketReceived", in > 0 ? unix_seconds() : 0}};
}

}  // namespace

DemoService::DemoService(fs::path socket, std::string update_key, EventLog& log)
    : socket_(std::move(socket)), update_key_(std::move(update_key)), log_(log) {
  start();
}

DemoService::~DemoService() {
  // The service ends before the folders go, since its apply-update requests are what name them.
  kill();
  std::lock_guard lock(handed_->m);
  for (const auto& folder : handed_->folders) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

bool DemoService::running() const {
  std::lock_guard lock(m_);
  return service_ != nullptr;
}

// The switches live in shared objects that the handler also holds, so they take effect without a
// restart and keep their value across kill() and start(). Silent is looked at only when a connect
// arrives; a tunnel already up is not touched.
void DemoService::set_silent(bool on) { silent_->store(on); }
void DemoService::set_auth_pending(bool on) { auth_pending_->store(on); }

bool DemoService::hold_reply(const std::string& cmd, std::chrono::milliseconds d, bool events_too) {
  std::lock_guard lock(m_);
  // A hold belongs to the running service object, so it is refused without one and lost when the
  // service is killed or restarted.
  if (!service_) return false;
  service_->hold_reply(cmd, d, events_too);
  return true;
}

void DemoService::kill() {
  std::lock_guard lock(m_);
  service_.reset();  // closes every connection and removes the socket
  state_.reset();
}

void DemoService::start() {
  std::lock_guard lock(m_);
  // The old service must go first, because its end removes the socket file at the path the new one
  // is about to use.
  service_.reset();
  auto state = std::make_shared<State>();
  state_ = state;
  service_ = std::make_unique<zv::fake::FakeService>(socket_.string());
  service_->set_update_key(update_key_);
  // The handler captures shared pointers and the log's address but not this, so it keeps its own
  // State alive even after kill() has dropped state_.
  EventLog* log = &log_;
  auto silent = silent_;
  auto auth_pending = auth_pending_;
  auto handed = handed_;
  service_->set_handler([state, log, silent, auth_pending, handed](
                            const std::string& cmd, const json& request) -> std::optional<Action> {
    State* s = state.get();
    const auto now = std::chrono::steady_clock::now();
    // Connected from connected_at on; before that the tunnel waits for
    // the second factor.
    const bool pending = s->connected_at && now < *s->connected_at;
    // Records the command just before its action is handed back: status null for an action that
    // never replies, true otherwise.
    auto answer = [&](Action a) -> std::optional<Action> {
      log->add("service", cmd, a.kind == Action::Kind::never ? json(nullptr) : json(true));
      return a;
    };
    if (cmd == "connect") {
      // Silent: the connect is taken but the tunnel never comes up and no
      // state change follows (the client's watchdog case).
      if (silent->load()) {
        s->state = "connecting";
        return answer(Action::ok());
      }
      s->state = "connected";
      json connected = state_event("connected");
      connected["vpnIp"] = "10.8.0.2";
      if (auth_pending->load()) {
        // The same delay drives the polled state and the events. A connect at 0 s makes get-status
        // say auth_pending at 1 s and connected from 3 s on, when the connected event is also due.
        s->connected_at = now + kAuthPendingFor;
        return answer(Action::ok()
                          .then_events({state_event("connecting"), state_event("auth_pending")})
                          .then_events_after(kAuthPendingFor,
                                             {std::move(connected), state_event("tunnel-ready")}));
      }
      s->connected_at = now;
      return answer(Action::ok().then_events(
          {state_event("connecting"), std::move(connected), state_event("tunnel-ready")}));
    }
    if (cmd == "disconnect") {
      s->state = "disconnected";
      s->connected_at.reset();
      return answer(Action::ok().then_events({state_event("disconnected")}));
    }
    if (cmd == "hello") {
      // The number rises with every hello, so the first client of a run gets demo-lease-1 and the
      // next demo-lease-2.
      return answer(Action::ok({{"data",
                                 {{"lease_id", "demo-lease-" + std::to_string(++s->leases)},
                                  {"stale_lease_found", false}}}}));
    }
    if (cmd == "get-status") {
      return answer(Action::ok({{"state", pending ? std::string("auth_pending") : s->state}}));
    }
    if (cmd == "get-stats") return answer(Action::ok({{"data", stats_of(s, now)}}));
    if (cmd == "get-connection-info") {
      // Until the second factor is through, the connection counts as not defined, in step with
      // get-status.
      if (!s->connected_at || pending) {
        return answer(Action::ok({{"data", {{"defined", false}}}}));
      }
      // The next hop is loopback, so the latency probe gets a real echo.
      return answer(Action::ok({{"data",
                                 {{"defined", true},
                                  {"serverHost", "127.0.0.1"},
                                  {"serverIp", "127.0.0.1"},
                                  {"vpnIp4", "10.8.0.2"},
                                  {"gw4", "127.0.0.1"}}}}));
    }
    if (cmd == "apply-update") {
      // The status is null because the outcome is not known yet; it is settled after this handler
      // returns.
      log->add("service", cmd, nullptr);
      // Only a folder of the program's own naming, by its real path.
      if (auto path = request.find("installer_path"); path != request.end() && path->is_string()) {
        const fs::path folder = fs::path(path->get<std::string>()).parent_path();
        std::error_code ec;
        // The destructor deletes these folders with everything in them, so the test is narrow: for
        // /tmp/zarn-update-x/setup.bin the parent's name fits. symlink_status does not follow a
        // link, so a link with a fitting name is not recorded.
        if (folder.filename().string().starts_with("zarn-update-") &&
            fs::is_directory(fs::symlink_status(folder, ec))) {
          std::lock_guard lock(handed->m);
          handed->folders.insert(folder);
        }
      }
      return std::nullopt;  // the fake's own check of the installer's signature
    }
    (void)request;
    // set-cert, enable-split-dns, heartbeat, release-lease, cleanup-stale.
    return answer(Action::ok());
  });
}

// --- Backend ---------------------------------------------------------------

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Builds a public key from one entry of a JWK set. Null means the entry is not RSA, lacks a usable
// n or e, or was refused by OpenSSL; key_for then skips it.
Pkey rsa_key_of(const json& jwk) {
  if (!jwk.is_object() || jwk.value("kty", "") != "RSA" || !jwk.contains("n") || !jwk.contains("e"))
    return nullptr;
  const std::string n = zv::base64url_decode(jwk.value("n", "")).value_or("");
  const std::string e = zv::base64url_decode(jwk.value("e", "")).value_or("");
  if (n.empty() || e.empty()) return nullptr;
  // JWK numbers are unsigned big-endian bytes, the form BN_bin2bn reads: the usual e, "AQAB",
  // decodes to 01 00 01, which is 65537.
  auto bn = [](const std::string& s) {
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()), nullptr);
  };
  BIGNUM* bn_n = bn(n);
  BIGNUM* bn_e = bn(e);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  // Up to this call the builder only refers to the two numbers, so they must not be freed earlier.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return Pkey(key);
}

// RS256 is RSA with PKCS #1 v1.5 padding, OpenSSL's default for RSA keys, over SHA-256.
bool rs256_verifies(EVP_PKEY* key, std::string_view input, std::string_view sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  int rc = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key);
  if (rc == 1) {
    rc = EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size());
  }
  EVP_MD_CTX_free(md);
  // OpenSSL may return a negative value on error, so only exactly 1 counts as verified.
  return rc == 1;
}

// A JWT audience may be one string or an array of strings, and both forms match here. Array
// elements of other types are passed over.
bool has_text(const json& v, std::string_view text) {
  if (v.is_string()) return v.get<std::string>() == text;
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (e.is_string() && e.get<std::string>() == text) return true;
  return false;
}

std::string demo_profile() {
  return "client\n"
         "dev tun\n"
         "proto udp\n"
         "remote 127.0.0.1 1194\n"
         "nobind\n"
         "remote-cert-tls server\n"
         "cipher AES-256-GCM\n"
         "verb 3\n";
}

const char* kWebAppPage =
    "<!DOCTYPE html><html lang=\"de\"><meta charset=\"utf-8\"><title>Demo-Wiki</title>"
    "<h1>Demo-Wiki</h1><p>Diese Seite ist die Web-Anwendung des lokalen Demo-Stacks.</p></html>";
const char* kSignedOutPage =
    "<!DOCTYPE html><html lang=\"de\"><meta charset=\"utf-8\"><title>Abgemeldet</title>"
    "<h1>Abgemeldet</h1><p>Sie wurden abgemeldet. Dieses Fenster kann geschlossen "
    "werden.</p></html>";

}  // namespace

struct Backend::Impl {
  // Declared before tls, whose constructor reads options; members are initialised in the order of
  // declaration.
  Options options;
  EventLog& log;
  zv::test::TlsServer tls;
  zv::test::TestPki client_pki;  // issues the client certificate of /api/cert
  // Guards keys, seen_jti and the pair fail_status and fail_count.
  std::mutex m;
  std::map<std::string, Pkey> keys;  // the provider's RSA keys by kid
  std::set<std::string> seen_jti;
  // The number of API requests still to be failed; 0 means normal service.
  int fail_status = 0, fail_count = 0;

  Impl(Options o, EventLog& l)
      : options(std::move(o)), log(l), tls(*options.pki, "127.0.0.1", options.port) {}

  // Port 443 is left out because https implies it. The spelling matters: check_request builds from
  // it the URL that a DPoP proof is checked against.
  std::string base_url() const { return tls.port() == 443 ? "https://127.0.0.1" : tls.base_url(); }

  // Fetches the key set when `kid` is not known yet.
  EVP_PKEY* key_for(const std::string& kid) {
    {
      // The lock is dropped before the fetch, so a slow provider does not hold up requests whose
      // key is known. Two threads may then fetch the same set at once, which costs only a second
      // request.
      std::lock_guard lock(m);
      if (auto it = keys.find(kid); it != keys.end()) return it->second.get();
    }
    // The provider's certificate comes from the run-time CA, which the system does not know, so
    // the CA is passed in.
    auto client = zv::http::Client::build({.connect_timeout = 3s,
                                           .total_timeout = 5s,
                                           .https_only = true,
                                           .extra_ca_pem = options.ca_pem});
    if (!client) return nullptr;
    auto reply =
        client->send(zv::http::Request::get(options.issuer + "/protocol/openid-connect/certs"));
    if (!reply || reply->status != 200) return nullptr;
    const json set = json::parse(reply->body, nullptr, false);
    if (!set.is_object() || !set.contains("keys") || !set["keys"].is_array()) return nullptr;
    std::lock_guard lock(m);
    // The set is merged into the map, so keys fetched earlier stay known. A kid that is still
    // missing is not remembered, and the next token naming it causes another fetch.
    for (const auto& jwk : set["keys"]) {
      if (auto k = rsa_key_of(jwk); k && jwk.contains("kid") && jwk["kid"].is_string())
        keys[jwk["kid"].get<std::string>()] = std::move(k);
    }
    auto it = keys.find(kid);
    return it == keys.end() ? nullptr : it->second.get();
  }

  // Empty when the bearer token and its DPoP proof hold for this request;
  // else why not.
  std::string check_request(const httplib::Request& req, const std::string& path,
                            json* claims_out) {
    // The proof is checked first and the token after it; the first failure ends the check with its
    // reason, and claims_out is left untouched.
    const std::string authorization = req.get_header_value("Authorization");
    if (!authorization.starts_with("Bearer ")) return "no bearer token";
    const std::string token = authorization.substr(7);
    if (!req.has_header("DPoP")) return "no DPoP proof";
    const std::string proof = req.get_header_value("DPoP");
    // Ties the proof to this method, URL and token. The path is the registered route, so a query
    // string plays no part.
    if (std::string p = zv::test::check_dpop_proof(proof, req.method, base_url() + path, token);
        !p.empty())
      return "DPoP proof: " + p;
    const zv::test::DpopProof parts = zv::test::split_dpop_proof(proof);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // The proof's clock may differ by 300 seconds either way: with now at 1000, an iat from 700 to
    // 1300 passes and 1301 does not.
    if (!parts.claims.contains("iat") || !parts.claims["iat"].is_number_integer() ||
        std::llabs(parts.claims["iat"].get<std::int64_t>() - now) > 300)
      return "DPoP proof: iat";
    const std::string jti = parts.claims.value("jti", "");
    if (jti.empty()) return "DPoP proof: no jti";
    {
      std::lock_guard lock(m);
      // Looking up and recording are one step under the lock, so of two simultaneous requests with
      // the same proof only one gets through. The jti is used up even if the token is refused
      // further down.
      if (!seen_jti.insert(jti).second) return "DPoP proof: replayed jti";
    }

    // Splits at the first and last dot: in "h.p.s" a is 1 and b is 3, which gives "h", "p" and
    // "s". Equal positions mean a single dot and so no signature part.
    const auto a = token.find('.'), b = token.rfind('.');
    if (a == std::string::npos || a == b) return "token: not a JWT";
    const json header =
        json::parse(zv::base64url_decode(token.substr(0, a)).value_or(""), nullptr, false);
    const json claims = json::parse(
        zv::base64url_decode(token.substr(a + 1, b - a - 1)).value_or(""), nullptr, false);
    if (!header.is_object() || !claims.is_object()) return "token: not a JWT";
    // The algorithm is fixed here and not taken from the token, so a header saying "none" is
    // turned away before any key is looked up.
    if (header.value("alg", "") != "RS256") return "token: alg";
    EVP_PKEY* key = key_for(header.value("kid", ""));
    if (!key) return "token: unknown key";
    const std::string sig = zv::base64url_decode(token.substr(b + 1)).value_or("");
    // The signature covers the encoded text exactly as received, up to the last dot. The checks on
    // the claims come after it, because before this point anyone could have written them.
    if (!rs256_verifies(key, std::string_view(token).substr(0, b), sig)) return "token: signature";
    if (claims.value("iss", "") != options.issuer) return "token: iss";
    // A token whose exp equals the current second has already expired.
    if (!claims.contains("exp") || !claims["exp"].is_number() ||
        claims["exp"].get<std::int64_t>() <= now)
      return "token: expired";
    if (!claims.contains("aud") || !has_text(claims["aud"], "vpn-backend")) return "token: aud";
    if (claims.value("azp", "") != options.client_id) return "token: azp";
    // A token bound to a key must come with a proof by that key.
    if (claims.contains("cnf") && claims["cnf"].is_object() && claims["cnf"].contains("jkt")) {
      // This is the JWK thumbprint of RFC 7638: the required members of an elliptic-curve key in
      // alphabetical order, without spaces, hashed with SHA-256. Another order or an extra member
      // would give a different hash.
      const json& jwk = parts.header["jwk"];
      const std::string canonical = json{
          {"crv", jwk.value("crv", "")},
          {"kty", jwk.value("kty", "")},
          {"x", jwk.value("x", "")},
          {"y", jwk.value("y", "")}}.dump();
      if (claims["cnf"].value("jkt", "") != zv::base64url_encode(zv::crypto::sha256(canonical)))
        return "token: cnf.jkt";
    }
    *claims_out = claims;
    return {};
  }

  void api(const std::string& path, const httplib::Request& req, httplib::Response& res) {
    const std::string what = req.method + " " + path;
    {
      // Injected failures come before the token check, so they also hit requests with a bad token
      // and do not use up a proof's jti. After fail_next(503, 2), two API requests get 503 and the
      // third is treated normally.
      std::lock_guard lock(m);
      if (fail_count > 0) {
        --fail_count;
        res.status = fail_status;
        res.set_content(R"({"ok":false,"error":"injected"})", "application/json");
        log.add("backend", what, res.status, {{"injected", true}});
        return;
      }
    }
    json claims;
    if (std::string problem = check_request(req, path, &claims); !problem.empty()) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "DPoP error=\"invalid_token\"");
      res.set_content(json{{"ok", false}, {"error", problem}}.dump(), "application/json");
      log.add("backend", what, 401, {{"refused", problem}});
      return;
    }
    // The token is valid here but lacks the group, hence 403; a 401 would tell the client that its
    // token is the problem.
    if (!claims.contains("groups") || !has_text(claims["groups"], "vpn-access")) {
      res.status = 403;
      res.set_content(R"({"ok":false,"error":"vpn-access missing"})", "application/json");
      log.add("backend", what, 403, {{"refused", "vpn-access missing"}});
      return;
    }
    json body;
    if (path == "/api/ccd") {
      body = {{"ok", true}, {"routes", {"10.20.0.0/16"}}};
    } else if (path == "/api/config") {
      body = {{"ok", true}, {"config", demo_profile()}};
    } else {
      // Reached for /api/cert, the one other route bound to this method. The certificate is made
      // once per backend, so repeated requests get the same one, from a CA separate from that of
      // the TLS peers.
      body = {{"cert", client_pki.cert_pem()},
              {"key", client_pki.key_pem()},
              {"ca", client_pki.ca_pem()}};
    }
    res.status = 200;
    res.set_content(body.dump(), "application/json");
    log.add("backend", what, 200);
  }

  void page(const std::string& path, const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    if (path == "/wan-ip") {
      // The address is from a range reserved for documentation, so it belongs to no real host.
      res.set_content("198.51.100.7", "text/plain; charset=utf-8");
    } else if (path == "/health" || path == "/ready") {
      res.set_content(R"({"status":"ok"})", "application/json");
    } else if (path == "/apps/wiki") {
      res.set_content(kWebAppPage, "text/html; charset=utf-8");
    } else {
      // The route left over is /vorlix/callback, where the browser lands after signing out.
      res.set_content(kSignedOutPage, "text/html; charset=utf-8");
    }
    log.add("backend", req.method + " " + path, res.status);
  }
};

Backend::Backend(Options options, EventLog& log)
    : impl_(std::make_unique<Impl>(std::move(options), log)) {
  auto& server = impl_->tls.server();
  // The handlers keep this plain pointer; the server that runs them is part of the same Impl,
  // whose heap address stays fixed.
  Impl* impl = impl_.get();
  for (const char* path : {"/api/ccd", "/api/config", "/api/cert"}) {
    auto handler = [impl, p = std::string(path)](const httplib::Request& req,
                                                 httplib::Response& res) {
      impl->api(p, req, res);
    };
    server.Get(path, handler);
    server.Post(path, handler);
  }
  for (const char* path : {"/health", "/ready", "/wan-ip", "/apps/wiki", "/vorlix/callback"}) {
    server.Get(path,
               [impl, p = std::string(path)](const httplib::Request& req, httplib::Response& res) {
                 impl->page(p, req, res);
               });
  }
  server.set_error_handler([impl](const httplib::Request& req, httplib::Response& res) {
    // Only unknown paths are logged here, since api() and page() record their own answers; logging
    // every error would count a 401 twice.
    if (res.status == 404) impl->log.add("backend", req.method + " " + req.path, 404);
  });
  // An idle connection occupies one of httplib's worker threads, so it is let go after two
  // seconds.
  server.set_keep_alive_timeout(2);
  exclusive_port(server);
  // Comes last: routes and socket options have to be in place before the port is bound and
  // requests arrive.
  impl_->tls.start();
}

Backend::~Backend() = default;
int Backend::port() const { return impl_->tls.port(); }
std::string Backend::base_url() const { return impl_->base_url(); }
void Backend::fail_next(int status, int count) {
  std::lock_guard lock(impl_->m);
  // A new call replaces what is left of an earlier one, and a count of 0 cancels it.
  impl_->fail_status = status;
  impl_->fail_count = count;
}

// --- Release ---------------------------------------------------------------

std::string next_version(const std::string& current) {
  unsigned major = 0, minor = 0, patch = 0;
  // Two numbers are enough: "1.4.2" and "1.4" both become "1.5.0". Text without them gives a
  // version high enough to pass as newer.
  if (std::sscanf(current.c_str(), "%u.%u.%u", &major, &minor, &patch) < 2) return "99.0.0";
  return std::to_string(major) + "." + std::to_string(minor + 1) + ".0";
}

Release::Release(Options options, EventLog& log) : tls_(*options.pki, "127.0.0.1", options.port) {
  // Without the newer switch the manifest offers the program's own version, so an updater finds
  // nothing to install.
  version_ = options.newer ? next_version(ZV_APP_VERSION) : std::string(ZV_APP_VERSION);
  auto& server = tls_.server();
  EventLog* l = &log;
  // The options end with this constructor, so the handlers own what they serve; the installer is
  // shared to spare each copy of the handler its bytes.
  auto installer = std::make_shared<std::string>(options.installer);
  const bool newer = options.newer;
  const std::string signature = options.signature;
  const std::string version = version_;
  server.Get("/vorlix/latest.json", [this, l, newer, signature, version](const httplib::Request&,
                                                                         httplib::Response& res) {
    // The URL is put together per request from the server's current address, so it also fits a
    // port picked by the system.
    const std::string url = base_url() + "/files/zarn-vorlix-setup.bin";
    json manifest = {{"version", version},
                     {"notes", newer ? "Demo-Version mit Fehlerbehebungen" : "Aktuelle Version"},
                     {"pub_date", "2026-12-01T12:00:00Z"},
                     {"platforms",
                      {{zv::shell::plugins::default_update_target(),
                        {{"url", url}, {"signature", signature}}}}}};
    res.set_content(manifest.dump(), "application/json");
    l->add("release", "GET /vorlix/latest.json", 200);
  });
  server.Get("/files/zarn-vorlix-setup.bin",
             [l, installer](const httplib::Request&, httplib::Response& res) {
               res.set_content(*installer, "application/octet-stream");
               l->add("release", "GET /files/zarn-vorlix-setup.bin", res.status);
             });
  server.set_error_handler([l](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404) l->add("release", req.method + " " + req.path, 404);
  });
  server.set_keep_alive_timeout(2);
  exclusive_port(server);
  tls_.start();
}

}  // namespace zv::demo_stack
