// The VPN backend's API client: the route-push endpoint, the profile
// endpoint (backend mode only) and one HTTP client for every request to the
// backend. Immutable after construction; shared without a lock.
#pragma once

#include <optional>
#include <string>

#include "base/http.hpp"

namespace vorlix {

class CcdClient {
 public:
  // Never fails: the HTTP client has 5 s connect and 15 s total time-outs and
  // speaks https only (requests and redirects alike).
  CcdClient(std::string ccd_endpoint, std::optional<std::string> config_endpoint);

  const std::string ccd_endpoint;
  const std::optional<std::string> config_endpoint;
  const zv::http::Client http_client;
};

}  // namespace vorlix
