/*
 * Prepares a private folder with the CA file and a shell wrapper that starts the Node script, and
 * from then on deals with that script through files. The mode is written for it to read, and its
 * hop log is parsed afresh on each query, so nothing about past runs is cached in this object.
 */
#include "tests/common/user_agent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zv::test {
namespace {

#ifndef ZV_SOURCE_DIR
// Without a definition from the build, the script is looked up relative to the working directory.
#define ZV_SOURCE_DIR "."
#endif

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Single quotes for the shell; the paths are ours (a TempDir, the source tree).
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  // A quote inside closes the string, adds an escaped quote and opens it again: a'b becomes
  // 'a'\''b'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

ScriptedUserAgent::ScriptedUserAgent(const std::string& ca_pem) {
  program_ = dir_ + "/browser";
  write_file(dir_ + "/ca.pem", ca_pem);
  // exec leaves no shell in between, so the started process becomes node itself. "$@" passes the
  // opener's arguments on unchanged, and stderr is appended, so it gathers over several runs.
  script_ = "#!/bin/sh\nexec env ZV_AGENT_DIR=" + sh_quote(dir_) +
            " NODE_EXTRA_CA_CERTS=" + sh_quote(dir_ + "/ca.pem") + " node " +
            sh_quote(std::string(ZV_SOURCE_DIR) + "/tests/peers/user-agent.mjs") +
            " \"$@\" >/dev/null 2>>" + sh_quote(dir_ + "/stderr.txt") + "\n";
  install_program();
}

ScriptedUserAgent::~ScriptedUserAgent() = default;

void ScriptedUserAgent::install_program() {
  // The text is kept in script_, so the program can be put back after remove_program(). A newly
  // created file is not executable, hence the chmod.
  write_file(program_, script_);
  ::chmod(program_.c_str(), 0700);
}

void ScriptedUserAgent::remove_program() { ::unlink(program_.c_str()); }

void ScriptedUserAgent::set_mode(const std::string& mode) { write_file(dir_ + "/mode", mode); }

void ScriptedUserAgent::reset() {
  ::unlink((dir_ + "/hops.jsonl").c_str());
  ::unlink((dir_ + "/jar.json").c_str());
  // Also returns to the default mode, undoing an earlier set_mode("record").
  set_mode("follow");
}

std::vector<ScriptedUserAgent::Hop> ScriptedUserAgent::hops() const {
  std::vector<Hop> out;
  std::ifstream in(dir_ + "/hops.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a line still being written
    Hop h;
    h.run = j.value("run", "");
    h.url = j.value("url", "");
    // A missing or null status becomes 0, since [] on this non-const object adds a null for an
    // absent key.
    h.status = j["status"].is_number() ? j["status"].get<int>() : 0;
    h.event = j.value("event", "");
    h.body = j.value("body", "");
    h.page = j.value("page", "");
    if (j.contains("cmdline") && j["cmdline"].is_array())
      for (const auto& word : j["cmdline"])
        if (word.is_string()) h.cmdline.push_back(word.get<std::string>());
    out.push_back(std::move(h));
  }
  return out;
}

bool ScriptedUserAgent::wait_for_finished_runs(std::size_t runs,
                                               std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::size_t finished = 0;
    // Each comparison adds 1 when true.
    for (const auto& h : hops()) finished += h.event == "final" || h.event == "failed";
    // Tested before the deadline, so even a limit of zero reads the log once.
    if (finished >= runs) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zv::test
