/*
 * Probes a list of addresses in parallel and turns each outcome into a row for the support screen.
 * run_health_checks obtains the shared client, starts a thread per target and awaits the results
 * through one-shot channels in target order. Inside each thread probe_target sends the request and
 * maps a failure to a short text with probe_error_text. A missing client or a lost probe still
 * yields a row, so the result lines up with the targets by index.
 */
#include "src/support/health.hpp"

#include <mutex>
#include <thread>

namespace vorlix::support {
namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Fractions are cut off, so 1.9 ms reads as 1. The cast to unsigned relies on the steady clock,
// whose later reading is never smaller than an earlier one.
std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Stands in for a probe that delivered nothing. Its latency runs from the shared start of the
// batch to the moment of collection, since the probe's own timing is lost.
HealthCheck failed_row(const HealthTarget& target, Clock::time_point start) {
  return {target.first,    target.second, false, std::nullopt, whole_ms(Clock::now() - start),
          "request failed"};
}

}  // namespace

ordered_json to_json(const HealthCheck& r) {
  auto opt = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(); };
  return {{"label", r.label},
          {"url", r.url},
          {"ok", r.ok},
          {"statusCode", opt(r.status_code)},
          {"latencyMs", opt(r.latency_ms)},
          {"error", opt(r.error)}};
}

ordered_json to_json(const std::vector<HealthCheck>& rows) {
  // The explicit array makes an empty list serialize as [] instead of null.
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) out.push_back(to_json(r));
  return out;
}

HealthClient::HealthClient(HealthClientOptions options) : options_(std::move(options)) {}

const std::optional<zv::http::Client>& HealthClient::client() const {
  // Built once; a failure is kept, never retried.
  std::call_once(built_, [this] {
    auto built = zv::http::Client::build({.connect_timeout = options_.connect_timeout,
                                          .total_timeout = options_.total_timeout,
                                          .https_only = false,
                                          .extra_ca_pem = options_.extra_ca_pem});
    if (built) client_.emplace(std::move(*built));
  });
  return client_;
}

std::string probe_error_text(const zv::http::Error& e) {
  using zv::http::ErrorCause;
  const std::string for_url = e.url ? " for url (" + *e.url + ")" : "";
  switch (e.cause) {
    case ErrorCause::Timeout:
      return "timeout";
    case ErrorCause::Connect:
      return "connect failed";
    case ErrorCause::Exchange:
      return "request failed";
    case ErrorCause::UnusableAddress:
      return "builder error" + for_url;
    case ErrorCause::TooManyRedirects:
      return "error following redirect" + for_url;
    case ErrorCause::TooLarge:
    case ErrorCause::Other:
      // These causes have no fixed wording and fall through to the client's own message below.
      break;
  }
  return e.message + for_url;
}

HealthCheck probe_target(const zv::http::Client& client, const std::string& label,
                         const std::string& url) {
  const auto start = Clock::now();
  auto request = zv::http::Request::get(url).header("User-Agent", "zarn-vorlix-diagnostics/1.0");
  request.head_only = true;
  const auto outcome = client.send(request);
  // The latency is taken before the outcome is examined, so failures carry one too.
  HealthCheck row{label, url, false, std::nullopt, whole_ms(Clock::now() - start), std::nullopt};
  if (outcome) {
    row.status_code = outcome->status;
    // A 404 gives a row with its status, ok false and no error text; the error is kept for
    // exchanges that brought no response.
    row.ok = outcome->status >= 200 && outcome->status <= 399;
  } else {
    row.error = probe_error_text(outcome.failure());
  }
  return row;
}

std::vector<HealthCheck> fail_all_targets(const std::vector<HealthTarget>& targets) {
  std::vector<HealthCheck> rows;
  for (const auto& [label, url] : targets) {
    // Latency stays empty because no request was made, unlike in failed_row.
    rows.push_back({label, url, false, std::nullopt, std::nullopt, "client init failed"});
  }
  return rows;
}

zv::async::Task<std::vector<HealthCheck>> run_health_checks(
    std::shared_ptr<const HealthClient> health, std::vector<HealthTarget> targets) {
  if (!health || !health->client()) co_return fail_all_targets(targets);
  const std::optional<zv::http::Client>& client = health->client();

  // One thread per probe: every probe runs at once however many there are,
  // so a call ends after one time-out, not one per blocking-pool thread.
  const auto start = Clock::now();
  std::vector<zv::async::OneShotReceiver<HealthCheck>> pending;
  for (const auto& target : targets) {
    auto [tx, rx] = zv::async::oneshot<HealthCheck>();
    // The receiver is stored before the thread starts, so pending[i] belongs to targets[i] even
    // when no thread can be created.
    pending.push_back(std::move(rx));
    try {
      // The detached thread owns its sender and copies of the client and target, so it does not
      // depend on this coroutine's frame staying alive.
      std::thread([tx = std::move(tx), c = *client, target]() mutable {
        try {
          tx.send(probe_target(c, target.first, target.second));
        } catch (...) {
          // tx goes unsent: the row is made by the collecting side
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread: the receiver sees a sender that went away.
    }
  }
  std::vector<HealthCheck> rows;
  rows.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Awaiting in order adds no delay, as the probes already run: with 1 s, 5 s and 2 s the loop
    // ends after about 5 s. An empty row means the sender was destroyed unsent.
    std::optional<HealthCheck> row = co_await pending[i].recv();
    rows.push_back(row ? std::move(*row) : failed_row(targets[i], start));
  }
  co_return rows;
}

}  // namespace vorlix::support
