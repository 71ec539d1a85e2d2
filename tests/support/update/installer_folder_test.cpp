// Where an installer goes when no folder is configured: the shared
// temporary folder, in a folder no other user could have made first.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "src/support/update.hpp"
#include "tests/common/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(InstallerFolder, InTheSharedTemporaryFolderANameTakenFirstBlocksNothing) {
  const zv::test::TempDir tmp;
  const fs::path shared = tmp.path();
  const std::optional<std::string> old_tmpdir =
      ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;
  ::setenv("TMPDIR", shared.c_str(), 1);

  // Another user made the old fixed name first, a link to a folder of theirs.
  fs::create_directories(shared / "theirs");
  fs::create_directory_symlink(shared / "theirs", shared / "zarn-update-0.14.0");

  auto first = vorlix::support::installer_folder({}, "0.14.0");
  auto second = vorlix::support::installer_folder({}, "0.14.0");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(*first, *second);
  for (const fs::path& folder : {*first, *second}) {
    EXPECT_EQ(folder.parent_path(), shared);
    EXPECT_TRUE(std::regex_match(
        folder.filename().string(),
        std::regex("zarn-update-0\\.14\\.0-" + std::to_string(::getpid()) + "-[A-Za-z0-9]{6}")))
        << folder;
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_TRUE(fs::is_empty(shared / "theirs"));

  // A configured folder is the program's own: the plain name in it.
  EXPECT_EQ(vorlix::support::installer_folder(shared / "own", "0.14.0").value(),
            shared / "own" / "zarn-update-0.14.0");

  // Nowhere to make it: the error names the folder it tried.
  ::setenv("TMPDIR", (shared / "missing").c_str(), 1);
  auto none = vorlix::support::installer_folder({}, "0.14.0");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "create temp dir " + (shared / "missing").string() +
                              "/zarn-update-0.14.0-" + std::to_string(::getpid()) +
                              "-XXXXXX: No such file or directory (os error 2)");

  old_tmpdir ? ::setenv("TMPDIR", old_tmpdir->c_str(), 1) : ::unsetenv("TMPDIR");
}

}  // namespace

namespace {

// An exit while a download goes on takes its folder at once; once the
// service has the installer, the folder is the service's.
TEST(InstallerFolder, AnExitMidDownloadTakesItsFolder) {
  const zv::test::TempDir tmp;
  for (const bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "handed over" : "mid-download");
    const fs::path folder = tmp.path() / (handed ? "handed" : "downloading");
    fs::create_directories(folder);
    std::ofstream(folder / ".setup.exe.1-0") << "MZ";
    vorlix::support::UpdateRuns runs;
    runs.downloading_into(folder);
    if (handed) runs.handed_over();
    runs.abandon();
    EXPECT_EQ(fs::exists(folder), handed);
  }
  // A later run's folder takes the place of a failed one's, which goes.
  vorlix::support::UpdateRuns runs;
  fs::create_directories(tmp.path() / "failed");
  fs::create_directories(tmp.path() / "next");
  runs.downloading_into(tmp.path() / "failed");
  runs.downloading_into(tmp.path() / "next");
  EXPECT_FALSE(fs::exists(tmp.path() / "failed"));
  runs.abandon();
  EXPECT_FALSE(fs::exists(tmp.path() / "next"));
}

}  // namespace
