// The release server for update tests: an HTTPS peer (TestPki's CA) serving
// the release manifest at /vorlix/latest.json and the installer at
// /files/setup.bin in the way a test picks.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "tests/common/tls_server.hpp"

namespace zv::test {

class ReleaseServer {
 public:
  enum class Body {
    length,   // Content-Length, the bytes in pieces
    chunked,  // chunked transfer coding, no Content-Length
    stall,    // Content-Length, then nothing until release()
    cut,      // Content-Length, half the bytes, then the connection ends
    trickle,  // Content-Length, one byte every 100 ms until release()
  };

  explicit ReleaseServer(const TestPki& pki);
  ~ReleaseServer();  // releases held bodies first
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  std::string manifest_url() const;
  std::string installer_url() const;

  void set_manifest(std::string text, int status = 200);
  void set_installer(std::string bytes, Body body = Body::length, int status = 200,
                     std::size_t piece = 16 * 1024);

  int installer_requests() const;
  // Waits (30 s at most) until this many installer requests have arrived.
  bool wait_installer_requests(int n) const;
  // Ends stalled and trickling bodies: their connections are cut.
  void release();

 private:
  TlsServer tls_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::string manifest_;
  int manifest_status_ = 200;
  std::string installer_;
  Body body_ = Body::length;
  int installer_status_ = 200;
  std::size_t piece_ = 16 * 1024;
  int installer_requests_ = 0;
  bool released_ = false;
};

// A manifest offering `version` for this build's platform.
std::string release_manifest(const std::string& version, const std::string& installer_url,
                             const std::string& signature,
                             const std::string& notes = "Fehlerbehebungen");

}  // namespace zv::test
