// A program with the production settings (as every test program and the
// production program link them) trusts nothing from the demo's run-time
// folder, even a folder that passes every check and holds the CA of the
// server it is asked to reach.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "base/demo_runtime.hpp"
#include "base/http.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/tls_server.hpp"

namespace {

using namespace std::chrono_literals;

// XDG_RUNTIME_DIR points at a private folder for the test's span.
class RuntimeDir {
 public:
  explicit RuntimeDir(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~RuntimeDir() {
    if (old_) {
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(DemoTrust, TheProductionSettingsReadNothingFromTheDemoFolder) {
  zv::test::TestPki pki;
  zv::test::TlsServer tls{pki};
  tls.server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  tls.start();

  // The folder as the demo stack leaves it: private, with the server's CA.
  zv::test::TempDir runtime;
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  const auto folder = runtime.path() / zv::demo::kFolderName;
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  { std::ofstream(folder / zv::demo::kCaFile) << pki.ca_pem(); }
  ASSERT_EQ(::chmod((folder / zv::demo::kCaFile).c_str(), 0600), 0);
  RuntimeDir env(runtime.path());
  ASSERT_EQ(zv::demo::expected_folder(), folder);

  // That CA is what the server needs: given it, a client gets through.
  auto trusting = zv::http::Client::build({.connect_timeout = 5s,
                                           .total_timeout = 15s,
                                           .https_only = true,
                                           .extra_ca_pem = pki.ca_pem()});
  ASSERT_TRUE(trusting.ok()) << trusting.error();
  auto reached = trusting->send(zv::http::Request::get(tls.base_url() + "/health"));
  ASSERT_TRUE(reached.ok()) << reached.failure().message;

  EXPECT_FALSE(zv::demo::is_demo_build());
  EXPECT_EQ(zv::demo::folder(), std::nullopt);
  EXPECT_EQ(zv::demo::read_file(zv::demo::kCaFile), std::nullopt);
  // A client of these settings does not take it from the folder.
  auto plain =
      zv::http::Client::build({.connect_timeout = 5s, .total_timeout = 15s, .https_only = true});
  ASSERT_TRUE(plain.ok()) << plain.error();
  auto refused = plain->send(zv::http::Request::get(tls.base_url() + "/health"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.failure().message.find("SSL certificate problem"), std::string::npos)
      << refused.failure().message;
}

}  // namespace
