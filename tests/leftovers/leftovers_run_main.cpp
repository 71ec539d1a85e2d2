// A run that leaves something behind when it is killed:
//   leftovers_run page FOLDER       a hand-over page in FOLDER
//   leftovers_run installer VERSION an installer half downloaded into its
//                                   folder under $TMPDIR
// It prints the path of what it made and a line feed, then waits to be
// killed (an hour at most).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/private_files.hpp"
#include "shell/plugins/opener.hpp"
#include "src/support/update.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string what = argv[1];
  std::string made;
  std::optional<zv::shell::plugins::Opener> opener;
  std::optional<zv::platform::PrivateDir> dir;
  std::optional<zv::platform::PrivateDir::NewFile> file;
  if (what == "page") {
    zv::shell::plugins::OpenerOptions options;
    options.program = "/bin/true";  // ends well: the page waits for its reader
    options.page_folder = argv[2];
    opener.emplace(options);
    if (!opener->open_private("https://example.test/?state=secret")) return 3;
    made = argv[2];
  } else if (what == "installer") {
    auto folder = vorlix::support::installer_folder({}, argv[2]);
    if (!folder) return 3;
    auto opened = zv::platform::PrivateDir::open(*folder);
    if (!opened) return 4;
    dir.emplace(std::move(opened).value());
    auto begun = dir->begin_file("setup.exe");
    if (!begun) return 5;
    file.emplace(std::move(begun).value());
    if (::write(file->fd(), "MZ", 2) != 2) return 6;
    made = folder->string();
  } else {
    return 2;
  }
  std::printf("%s\n", made.c_str());
  std::fflush(stdout);
  ::sleep(3600);
  return 0;
}
