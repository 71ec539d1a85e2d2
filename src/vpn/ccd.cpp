#include "src/vpn/ccd.hpp"

#include <chrono>
#include <utility>

namespace vorlix {
namespace {

zv::http::Client make_client() {
  using namespace std::chrono_literals;
  if (auto client = zv::http::Client::build(
          {.connect_timeout = 5s, .total_timeout = 15s, .https_only = true})) {
    return std::move(*client);
  }
  // The fallback drops the time-outs but keeps https-only: these requests
  // carry the access token and its proof.
  auto fallback = zv::http::Client::build({.https_only = true});
  if (fallback) return std::move(*fallback);
  return zv::http::Client::unavailable(fallback.error());
}

}  // namespace

CcdClient::CcdClient(std::string ccd, std::optional<std::string> config)
    : ccd_endpoint(std::move(ccd)),
      config_endpoint(std::move(config)),
      http_client(make_client()) {}

}  // namespace vorlix
