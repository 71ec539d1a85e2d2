// A stand-in for the desktop's opener that reports what any local user could
// see of it and what it inherited: it writes "<its own path>.seen" with its
// command line as /proc shows it (one word a line), a line "--", its open
// descriptors, a line "--", and, when its argument is a file, that file's
// mode (octal) and its text.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 1) return 2;
  std::ostringstream out;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), {}};
    std::size_t at = 0;
    while (at < all.size()) {
      const std::size_t end = all.find('\0', at);
      out << all.substr(at, end - at) << "\n";
      at = end == std::string::npos ? all.size() : end + 1;
    }
  }
  out << "--\n";
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return 3;
  const std::string own = std::to_string(::dirfd(fds));
  while (const dirent* e = ::readdir(fds)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != own) out << name << "\n";
  }
  ::closedir(fds);
  out << "--\n";
  struct stat st {};
  if (argc > 1 && ::stat(argv[1], &st) == 0 && S_ISREG(st.st_mode)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    std::ifstream page(argv[1], std::ios::binary);
    out << mode << "\n" << std::string{std::istreambuf_iterator<char>(page), {}};
  }
  // Written whole under a fresh name, then renamed: the test never reads half.
  const std::string seen = std::string(argv[0]) + ".seen";
  {
    std::ofstream file(seen + ".part", std::ios::binary);
    file << out.str();
  }
  return std::rename((seen + ".part").c_str(), seen.c_str()) == 0 ? 0 : 4;
}
