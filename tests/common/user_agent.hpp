// Test helper: the scripted browser of tests/peers/user-agent.mjs behind a
// program path the opener can start (a small wrapper in a private folder).
// Modes: "follow" (redirects, cookies, the provider's logout form, the
// loopback callback) or "record" (the address is noted and the page stays
// "open"). Removing the program makes the opener fail as with no browser.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/common/temp_dir.hpp"

namespace zv::test {

class ScriptedUserAgent {
 public:
  struct Hop {
    std::string run;  // one per start of the program
    std::string url;
    int status = 0;     // 0: no answer (the opened address, a failure)
    std::string event;  // "opened", "logout-form", "final", "failed" or empty
    std::string body;   // the last hop's page
    // "opened" only: the local page it was handed (empty: an address) and
    // its command line as /proc shows it to every local user.
    std::string page;
    std::vector<std::string> cmdline;
  };

  // `ca_pem`: the test CA the provider's certificate chains to.
  explicit ScriptedUserAgent(const std::string& ca_pem);
  ~ScriptedUserAgent();
  ScriptedUserAgent(const ScriptedUserAgent&) = delete;
  ScriptedUserAgent& operator=(const ScriptedUserAgent&) = delete;

  const std::string& program() const { return program_; }
  const std::string& dir() const { return dir_; }  // its scratch folder
  void set_mode(const std::string& mode);
  void remove_program();
  void install_program();
  // Forgets the hops and the cookies.
  void reset();

  std::vector<Hop> hops() const;
  // Hops of runs that have finished ("final" or "failed" written), waiting up
  // to `limit` for `runs` of them.
  bool wait_for_finished_runs(std::size_t runs,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  TempDir tmp_;
  std::string dir_ = tmp_.path().string();
  std::string program_, script_;
};

}  // namespace zv::test
