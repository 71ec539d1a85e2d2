/*
 * The constructor registers both routes and then starts the TLS server. Each installer request
 * copies its settings under the mutex, and the body is streamed later by a content provider, after
 * the handler has returned and the lock is free. Tests change what is served with the setters,
 * follow arrivals through the request counter and end held bodies with release(). One mutex guards
 * settings, counter and release flag; one condition variable announces changes to the counter and
 * to the flag.
 */
#include "tests/common/release_server.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/plugins/updater.hpp"

namespace zv::test {

using namespace std::chrono_literals;

ReleaseServer::ReleaseServer(const TestPki& pki) : tls_(pki) {
  tls_.server().Get("/vorlix/latest.json", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(m_);
    res.status = manifest_status_;
    res.set_content(manifest_, "application/json");
  });
  tls_.server().Get("/files/setup.bin", [this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m_);
    ++installer_requests_;
    // Wakes wait_installer_requests(). The request is counted before the answer is chosen, so
    // error answers count too.
    cv_.notify_all();
    res.status = installer_status_;
    // Outside 200 to 299 the body mode is ignored: a 404 set together with Body::stall is answered
    // at once.
    if (installer_status_ < 200 || installer_status_ > 299) {
      res.set_content("not here", "text/plain");
      return;
    }
    // The providers outlive this handler and its lock, so they share their own copy; a later
    // set_installer() does not alter a download under way.
    auto bytes = std::make_shared<const std::string>(installer_);
    // A piece of 0 would write nothing and the offset would never advance.
    const std::size_t piece = std::max<std::size_t>(1, piece_);
    constexpr auto kType = "application/octet-stream";
    // True when the whole step passed without a release, false as soon as released_ is set. It
    // locks m_ itself, so it must run from a provider and not while the handler still holds the
    // lock.
    auto held = [this](std::chrono::milliseconds step) {
      std::unique_lock l(m_);
      // The deadline only keeps a forgotten release from pinning the server.
      return !cv_.wait_for(l, step, [this] { return released_; });
    };
    if (bytes->empty() && body_ == Body::length) {
      res.set_content("", kType);  // a provider of length 0 would mean "until the end"
      return;
    }
    switch (body_) {
      case Body::length:
        res.set_content_provider(
            bytes->size(), kType,
            [bytes, piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              // `length` is what remains, so 40 KiB in 16 KiB pieces goes out as 16, 16 and 8.
              const std::size_t n = std::min(piece, length);
              return sink.write(bytes->data() + offset, n);
            });
        break;
      case Body::chunked:
        res.set_chunked_content_provider(
            kType, [bytes, piece](std::size_t offset, httplib::DataSink& sink) {
              // With no declared length, done() is what marks the end; an empty installer gets
              // there on the first call.
              if (offset >= bytes->size()) {
                sink.done();
                return true;
              }
              return sink.write(bytes->data() + offset, std::min(piece, bytes->size() - offset));
            });
        break;
      case Body::stall:
        res.set_content_provider(bytes->size(), kType,
                                 [held](std::size_t, std::size_t, httplib::DataSink&) {
                                   held(60s);
                                   return false;
                                 });
        break;
      case Body::cut:
        res.set_content_provider(
            bytes->size(), kType,
            [bytes, piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              // The test comes before the write, so the cut falls on a piece boundary: 100 bytes
              // in pieces of 30 stop after 60.
              if (offset >= bytes->size() / 2) return false;
              return sink.write(bytes->data() + offset, std::min(piece, length));
            });
        break;
      case Body::trickle:
        res.set_content_provider(
            bytes->size(), kType,
            [bytes, held](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              // The last byte is withheld even without a release, so the download never completes:
              // a body of 3 bytes sends two and then ends.
              if (offset + 1 >= bytes->size() || !held(100ms)) return false;
              return sink.write(bytes->data() + offset, 1);
            });
        break;
    }
  });
  tls_.start();
}

ReleaseServer::~ReleaseServer() { release(); }

std::string ReleaseServer::manifest_url() const { return tls_.base_url() + "/vorlix/latest.json"; }
std::string ReleaseServer::installer_url() const { return tls_.base_url() + "/files/setup.bin"; }

void ReleaseServer::set_manifest(std::string text, int status) {
  std::lock_guard lock(m_);
  manifest_ = std::move(text);
  manifest_status_ = status;
}

void ReleaseServer::set_installer(std::string bytes, Body body, int status, std::size_t piece) {
  std::lock_guard lock(m_);
  installer_ = std::move(bytes);
  body_ = body;
  installer_status_ = status;
  piece_ = piece;
  // Arms the hold again. After release() the flag stays set, and stalled bodies end at once until
  // this runs.
  released_ = false;
}

int ReleaseServer::installer_requests() const {
  std::lock_guard lock(m_);
  return installer_requests_;
}

bool ReleaseServer::wait_installer_requests(int n) const {
  std::unique_lock lock(m_);
  // The counter is never reset, so `n` is a total since construction, not since the last
  // set_installer().
  return cv_.wait_for(lock, 30s, [&] { return installer_requests_ >= n; });
}

void ReleaseServer::release() {
  {
    std::lock_guard lock(m_);
    // Set under the lock so that a waiter between testing the flag and going to sleep cannot miss
    // the wake-up.
    released_ = true;
  }
  cv_.notify_all();
}

std::string release_manifest(const std::string& version, const std::string& installer_url,
                             const std::string& signature, const std::string& notes) {
  // A braced pair that starts with a string becomes a key and its value, so "platforms" is an
  // object with one entry, keyed by the updater's own default target.
  nlohmann::json m = {{"version", version},
                      {"notes", notes},
                      {"pub_date", "2026-03-01T12:00:00Z"},
                      {"platforms",
                       {{zv::shell::plugins::default_update_target(),
                         {{"url", installer_url}, {"signature", signature}}}}}};
  return m.dump();
}

}  // namespace zv::test
