// A fake VPN backend: an HTTPS server on its own loopback address and a
// given port, answering /api/ccd, /api/config, /api/cert and /health from
// per-path scripts, recording every request and checking each DPoP proof
// with OpenSSL.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/common/dpop_check.hpp"
#include "tests/common/tls_server.hpp"

namespace vorlix::testing {

struct Script {
  int status = 200;
  std::string body;
  std::string redirect;  // Location of a redirect answer
  bool hold = false;     // answer only after release()
};

struct Seen {
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string proof_problem;  // empty: a valid proof
  std::string authorization;
};

class FakeBackend {
 public:
  FakeBackend(const zv::test::TestPki& pki, std::string host, int port = 443)
      : host_(std::move(host)), server_(pki, host_, port) {
    for (const char* path : {"/api/ccd", "/api/config", "/api/cert", "/health", "/other"}) {
      auto handler = [this, p = std::string(path)](const httplib::Request& req,
                                                   httplib::Response& res) { serve(p, req, res); };
      server_.server().Get(path, handler);
      server_.server().Post(path, handler);
    }
    // Short keep-alive, so the server stops soon after a test.
    server_.server().set_keep_alive_timeout(1);
    server_.start();
  }
  ~FakeBackend() { release(); }

  void script(const std::string& path, Script s) {
    std::lock_guard l(m_);
    scripts_[path] = std::move(s);
  }
  // Answers the next request of `path` once, before its standing script.
  void once(const std::string& path, Script s) {
    std::lock_guard l(m_);
    once_[path].push_back(std::move(s));
  }
  void release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Seen> seen() {
    std::lock_guard l(m_);
    return seen_;
  }
  std::vector<Seen> seen(const std::string& path) {
    std::vector<Seen> out;
    for (auto& s : seen())
      if (s.path == path) out.push_back(s);
    return out;
  }
  bool wait_for(const std::string& path, std::size_t n) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] {
      std::size_t c = 0;
      for (auto& s : seen_) c += s.path == path;
      return c >= n;
    });
  }
  std::string url(const std::string& path) const {
    return "https://" + host_ +
           (server_.port() == 443 ? "" : ":" + std::to_string(server_.port())) + path;
  }

 private:
  void serve(const std::string& path, const httplib::Request& req, httplib::Response& res) {
    Seen seen{req.method, path, {}, {}, {}};
    // Every header but the transport's Host and Content-Length and the
    // server's own address entries.
    for (const auto& [k, v] : req.headers) {
      if (k == "Host" || k == "Content-Length" || k.starts_with("REMOTE_") ||
          k.starts_with("LOCAL_"))
        continue;
      seen.headers.emplace_back(k, v);
    }
    seen.authorization = req.get_header_value("Authorization");
    if (req.has_header("DPoP")) {
      const std::string token =
          seen.authorization.starts_with("Bearer ") ? seen.authorization.substr(7) : std::string();
      // The proof names the address as configured, which the test gives.
      seen.proof_problem = zv::test::check_dpop_proof(req.get_header_value("DPoP"), req.method,
                                                      expected_htu(path), token);
    }
    Script s;
    {
      std::unique_lock l(m_);
      seen_.push_back(seen);
      cv_.notify_all();
      if (scripts_.count(path)) s = scripts_[path];
      if (auto it = once_.find(path); it != once_.end() && !it->second.empty()) {
        s = it->second.front();
        it->second.erase(it->second.begin());
      }
      if (s.hold) cv_.wait_for(l, std::chrono::seconds(30), [&] { return released_; });
    }
    res.status = s.status;
    if (!s.redirect.empty()) res.set_header("Location", s.redirect);
    res.set_content(s.body, "text/plain; charset=utf-8");
  }

 public:
  // The address a proof must name, per path (defaults to url(path)).
  std::map<std::string, std::string> htu;

 private:
  std::string expected_htu(const std::string& path) {
    std::lock_guard l(m_);
    auto it = htu.find(path);
    return it == htu.end() ? url(path) : it->second;
  }

  std::string host_;
  zv::test::TlsServer server_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::vector<Script>> once_;
  std::vector<Seen> seen_;
  bool released_ = false;
};

// Binding 443 needs root.
#define REQUIRE_PORT_443()                                               \
  do {                                                                   \
    if (::geteuid() != 0) GTEST_SKIP() << "binding port 443 needs root"; \
  } while (0)

}  // namespace vorlix::testing
