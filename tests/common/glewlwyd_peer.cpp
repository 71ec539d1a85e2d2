/*
 * Checks before a test starts whether the provider's programs and its SQLite schema are installed,
 * and joins the absent ones into one comma-separated text.
 */
#include "tests/common/glewlwyd_peer.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace zv::test {
namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  // Without PATH the two usual folders are searched. Empty entries, which a shell reads as the
  // current folder, are skipped.
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::string GlewlwydPeer::missing() {
  std::string out;
  for (const char* program : {"glewlwyd", "sqlite3", "setpriv", "node"}) {
    if (!on_path(program)) out += std::string(out.empty() ? "" : ", ") + program;
  }
  // The package's own SQLite schema, from which the store is made.
  if (!std::filesystem::exists("/usr/share/dbconfig-common/data/glewlwyd/install/sqlite3"))
    out += std::string(out.empty() ? "" : ", ") + "glewlwyd's SQLite schema";
  return out;
}

}  // namespace zv::test
