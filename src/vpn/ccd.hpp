// The VPN backend's API client: the route-push endpoint, the profile
// endpoint (backend mode only) and one HTTP client for every request to the
// backend. Immutable after construction; shared without a lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/http.hpp"
#include "base/result.hpp"
#include "src/vpn/profile_filter.hpp"

namespace vorlix::vpn {

// The HTTP client's limits and trust. The defaults are the production
// values; tests shorten the limits and add their run-time CA.
struct CcdClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{15000};
  std::string extra_ca_pem;
};

class CcdClient {
 public:
  // Never fails: the HTTP client has 5 s connect and 15 s total time-outs and
  // speaks https only (requests and redirects alike).
  CcdClient(std::string ccd_endpoint, std::optional<std::string> config_endpoint,
            CcdClientOptions options = {});

  const std::string ccd_endpoint;
  const std::optional<std::string> config_endpoint;
  const zv::http::Client http_client;
};

// The most a backend answer (routes, profile, certificate, health) may
// hold; a longer one fails as unreachable.
inline constexpr std::size_t kBackendBodyLimit = 1024 * 1024;

// An error body goes into results, screen texts and the log: at most this
// many bytes of it, cut on a character boundary and marked with "…".
inline constexpr std::size_t kErrorBodyLimit = 1024;
std::string cut_error_body(std::string text);

// The backend refused the access token (HTTP 401): renew it, try again.
inline constexpr zv::Code TokenExpired = zv::Code::make<struct TokenExpiredTag>("TokenExpired");

// POST of the route endpoint. "token_expired" (code TokenExpired) stands for
// HTTP 401 alone, here and in fetch_vpn_config.
zv::async::Task<zv::Status> push_ccd_routes(const CcdClient& ccd, std::string access_token);
// GET of the profile endpoint; the profile comes back cleaned, or the
// filter refuses it with an error naming why.
zv::async::Task<zv::Result<std::string>> fetch_vpn_config(const CcdClient& ccd,
                                                          std::string access_token);
// GET "{scheme}://{host}/health" of the route endpoint; German error texts.
zv::async::Task<zv::Status> check_ccd_health(const CcdClient& ccd);

// Runs one request of the client on the blocking pool.
zv::async::Task<zv::http::Outcome> send_on_pool(const zv::http::Client& client,
                                                zv::http::Request request);

}  // namespace vorlix::vpn
