/*
 * Fetches a client certificate with its key from the backend and passes them on to the VPN service
 * through the pipe client. hand_over_client_cert is the connect's entry: it sees to the pipe under
 * the manager's lock, frees the lock, awaits fetch_client_cert and turns the three outcomes into
 * log lines. No outcome goes back to the caller, so a connect carries on without a certificate
 * when one cannot be had.
 */
#include "src/vpn/cert.hpp"

#include <utility>

#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "src/auth/auth.hpp"
#include "src/auth/dpop.hpp"

namespace vorlix::vpn {

using namespace vorlix::pipe;
using namespace vorlix::auth;
namespace {

constexpr std::string_view kCcdTarget = "zarn_vorlix_lib::ccd";
constexpr std::string_view kVpnTarget = "zarn_vorlix_lib::commands::vpn";

}  // namespace

zv::async::Task<CertOutcome> fetch_client_cert(const CcdClient& ccd,
                                               std::shared_ptr<VpnIpcClient> ipc,
                                               std::string access_token, std::string email) {
  // Without a profile endpoint there is no host to derive the certificate address from; that
  // counts as not sent, not as an error.
  if (!ccd.config_endpoint) co_return false;
  auto url = zv::url::Url::parse(*ccd.config_endpoint);
  if (!url) co_return zv::err("invalid config_endpoint URL");
  // Scheme and host only: the certificate service is on the default port.
  const std::string address = url->scheme() + "://" + url->hostname() + "/api/cert";
  zv::Result<AuthHeaders> headers = build_auth_headers("POST", address, access_token);
  if (!headers) co_return std::move(headers).take_error();
  zv::http::Request request = zv::http::Request::post(address);
  request.header("Authorization", std::move(headers->authorization));
  request.header("DPoP", std::move(headers->dpop));
  // No content, announced as Content-Length 0: servers must not wait for a body.
  request.body = std::string();
  zv::http::Outcome outcome = co_await send_on_pool(ccd.http_client, std::move(request));
  if (!outcome) co_return zv::plain(outcome.failure());
  // An unsuccessful status, 401 included, is a plain false: no token renewal is tried here.
  if (!outcome->is_success()) co_return false;

  auto body = zv::json::parse(outcome->body).to_result();
  if (!body) co_return std::move(body).take_error();
  // Reads body by reference. A reply that is no object, a missing member and a value that is no
  // string all give none, so a cert holding the number 5 ends as "no cert field". An empty string
  // counts as present.
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    if (!body->is_object()) return std::nullopt;
    auto it = body->find(name);
    if (it == body->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> cert = text_member("cert");
  if (!cert) co_return zv::err("no cert field");
  std::optional<std::string> key = text_member("key");
  if (!key) co_return zv::err("no key field");
  // The CA may be missing and then goes out as the empty text, while cert and key are required.
  std::string ca = text_member("ca").value_or("");

  auto reply = co_await ipc->send_client_cert(std::move(*cert), std::move(*key), std::move(ca));
  if (reply) {
    zv::log::info(kCcdTarget, "[ccd] Client cert sent to VPN service for External PKI ({})",
                  mask_email(email));
    co_return true;
  }
  zv::log::warn(kCcdTarget, "[ccd] set-cert rejected: {}",
                debug_optional_text(reply.failure().text()));
  co_return false;
}

zv::async::Task<void> hand_over_client_cert(std::shared_ptr<SharedVpn> vpn, const CcdClient& ccd,
                                            std::string access_token, std::string email) {
  std::shared_ptr<VpnIpcClient> ipc;
  {
    auto locked = co_await vpn->lock();
    // The copied pointer keeps the pipe client usable after the lock is released.
    ipc = locked->ipc;
    if (!co_await ipc->is_connected()) {
      zv::Status opened = co_await ipc->connect_pipe();
      if (!opened)
        zv::log::warn(kVpnTarget, "[vpn] Pipe connect for set-cert failed: {}", opened.error());
    }
  }
  // Runs with the lock free, as the backend request can take seconds and others need the manager
  // meanwhile.
  CertOutcome outcome =
      co_await fetch_client_cert(ccd, std::move(ipc), std::move(access_token), std::move(email));
  // Two different tests: outcome tells error from result, *outcome is the sent flag. Testing
  // outcome alone would take a successful false for sent.
  if (!outcome) {
    zv::log::warn(kVpnTarget, "[vpn] Cert error: {} — connecting without cert", outcome.error());
  } else if (*outcome) {
    zv::log::info(kVpnTarget, "[vpn] Client cert sent to VPN service");
  } else {
    zv::log::info(kVpnTarget, "[vpn] Connecting without client cert");
  }
}

}  // namespace vorlix::vpn
