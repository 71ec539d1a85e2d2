/*
 * Carries the backend traffic: the route push, the profile fetch and the health probe. The push
 * and the fetch build authorization headers for their address, hand the request to send_on_pool,
 * which does the blocking send on a pool thread, and turn the HTTP status into an error text. HTTP
 * 401 gets the code TokenExpired, so a caller can tell a refusal worth a renewal from the others.
 * Nothing here renews a token or repeats a request; that is the caller's part. The CcdClient is
 * taken by reference and must outlive the awaited task.
 */
#include "src/vpn/ccd.hpp"

#include <array>
#include <utility>

#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "src/auth/dpop.hpp"

namespace vorlix::vpn {

using namespace vorlix::auth;
namespace {

constexpr std::string_view kTarget = "zarn_vorlix_lib::ccd";

zv::http::Client make_client(const CcdClientOptions& o) {
  if (auto client = zv::http::Client::build({.connect_timeout = o.connect_timeout,
                                             .total_timeout = o.total_timeout,
                                             .https_only = true,
                                             .extra_ca_pem = o.extra_ca_pem})) {
    return std::move(*client);
  }
  // The fallback keeps https-only and the time-outs: these requests carry
  // the access token and its proof, and no answer may hold them for ever.
  auto fallback = zv::http::Client::build({.connect_timeout = o.connect_timeout,
                                           .total_timeout = o.total_timeout,
                                           .https_only = true,
                                           .extra_ca_pem = o.extra_ca_pem});
  if (fallback) return std::move(*fallback);
  // A constructor has no result to carry the build error, so the error is kept in the client
  // object instead of being dropped here.
  return zv::http::Client::unavailable(fallback.error());
}

// The defaults describe a refusal: ok is false and config is none until the reply sets them. A
// reply with ok true but no config is turned down by fetch_vpn_config just like one with ok false.
struct ConfigResponse {
  bool ok = false;
  std::optional<std::string> config;
};

const auto kConfigResponse = zv::json::Record<ConfigResponse>("ConfigResponse")
                                 .field("ok", &ConfigResponse::ok)
                                 .field("config", &ConfigResponse::config);

// Moves both header texts into the request, which uses them up. A repeated request needs a new
// call of build_auth_headers, because a DPoP proof is meant for a single request.
zv::http::Request with_auth(zv::http::Request request, AuthHeaders headers) {
  request.header("Authorization", std::move(headers.authorization));
  request.header("DPoP", std::move(headers.dpop));
  return request;
}

}  // namespace

CcdClient::CcdClient(std::string ccd, std::optional<std::string> config, CcdClientOptions options)
    : ccd_endpoint(std::move(ccd)),
      config_endpoint(std::move(config)),
      http_client(make_client(options)) {}

std::string cut_error_body(std::string text) {
  return zv::text::cut_at(std::move(text), kErrorBodyLimit);
}

zv::async::Task<zv::http::Outcome> send_on_pool(const zv::http::Client& client,
                                                zv::http::Request request) {
  // A limit the caller has set wins; otherwise the answer may hold 1024 * 1024 = 1048576 bytes.
  if (!request.max_body) request.limit(kBackendBodyLimit);
  // The job owns a copy of the client and the moved request, because it runs on another thread and
  // must not depend on this coroutine's reference parameter.
  auto job = [client, request = std::move(request)] { return client.send(request); };
  zv::http::Outcome out = co_await zv::async::run_blocking_result(std::move(job));
  co_return out;
}

zv::async::Task<zv::Status> push_ccd_routes(const CcdClient& ccd, std::string access_token) {
  // A DPoP proof names the method and the address it was made for, so both must stay the same as
  // in the request built below.
  zv::Result<AuthHeaders> headers = build_auth_headers("POST", ccd.ccd_endpoint, access_token);
  if (!headers) co_return std::move(headers).take_error();
  zv::http::Request request =
      with_auth(zv::http::Request::post(ccd.ccd_endpoint), std::move(*headers));
  // No content, announced as Content-Length 0: servers must not wait for a body.
  request.body = std::string();
  zv::http::Outcome outcome = co_await send_on_pool(ccd.http_client, std::move(request));
  if (!outcome) co_return zv::err("CCD API unreachable: " + outcome.failure().message);
  if (outcome->is_success()) co_return zv::Status();
  // Tested before the general error: connect_vpn decides on a renewal by this code, not by the
  // text.
  if (outcome->status == 401) co_return zv::err("token_expired", TokenExpired);
  co_return zv::err("CCD API error " + zv::http::status_text(outcome->status) + ": " +
                    cut_error_body(outcome->text()));
}

zv::async::Task<zv::Result<std::string>> fetch_vpn_config(const CcdClient& ccd,
                                                          std::string access_token) {
  // Must come before the dereference below; endpoint then refers into ccd and is valid as long as
  // ccd is.
  if (!ccd.config_endpoint) co_return zv::err("No config endpoint configured");
  const std::string& endpoint = *ccd.config_endpoint;
  zv::log::info(kTarget, "[ccd] Fetching VPN config from {}", endpoint);
  zv::Result<AuthHeaders> headers = build_auth_headers("GET", endpoint, access_token);
  if (!headers) co_return std::move(headers).take_error();
  zv::http::Request request = with_auth(zv::http::Request::get(endpoint), std::move(*headers));
  zv::http::Outcome outcome = co_await send_on_pool(ccd.http_client, std::move(request));
  if (!outcome) co_return zv::err("Config API unreachable: " + outcome.failure().message);
  const std::uint16_t status = outcome->status;
  if (status == 429) co_return zv::err("Rate limit — bitte warten");
  if (status == 401) co_return zv::err("token_expired", TokenExpired);
  // Unlike the route push, this error gives the status alone and leaves the answer's body out.
  if (!outcome->is_success())
    co_return zv::err("Config API error " + zv::http::status_text(status));
  auto reply = zv::json::read(outcome->body, kConfigResponse).to_result();
  if (!reply) co_return zv::err("Invalid config response: " + reply.error());
  if (!reply->ok || !reply->config) co_return zv::err("Invalid config response");
  zv::log::info(kTarget, "[ccd] VPN config received (in-memory only)");
  // The raw text is never returned: the caller gets the filter's result, and the filter's refusal
  // becomes this function's error.
  co_return sanitize_openvpn_config(*reply->config);
}

zv::async::Task<zv::Status> check_ccd_health(const CcdClient& ccd) {
  auto url = zv::url::Url::parse(ccd.ccd_endpoint);
  if (!url) co_return zv::err("ungültige CCD-URL: " + url.error());
  if (!url->has_host()) co_return zv::err("CCD-URL enthält keinen Host");
  // Path and port are dropped: a route endpoint on port 8443 with the path /v1/routes is probed at
  // /health on the scheme's default port. The probe carries no token, so it needs no sign-in.
  std::string probe = url->scheme() + "://" + url->hostname() + "/health";
  zv::http::Outcome outcome = co_await send_on_pool(ccd.http_client, zv::http::Request::get(probe));
  if (!outcome) {
    const zv::http::Error& e = outcome.failure();
    if (e.is_timeout()) co_return zv::err("Timeout");
    if (e.is_connect()) co_return zv::err("Verbindung abgelehnt");
    co_return zv::err("Netzwerkfehler: " + e.message);
  }
  if (!outcome->is_success()) co_return zv::err("HTTP " + std::to_string(outcome->status));
  co_return zv::Status();
}

}  // namespace vorlix::vpn
