// Every file the program writes, with a link planted at its name and at the
// temporary names its writer would pick: none is written through (the file
// the links point to stays as it was), and what is written is a new regular
// file of the mode it is made with (0600; its folder 0700 where the writer
// makes one).
#include <sys/stat.h>

#include <functional>

#include "diag_fixture.hpp"
#include "platform/private_files.hpp"
#include "shell/headless/headless.hpp"
#include "shell/plugins/log.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/window_state.hpp"
#include "src/support/archive.hpp"
#include "src/support/rdp.hpp"

namespace vorlix::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVictim = "the victim's own text\n";

// lstat looks at the link itself, so a link left in place shows its own mode and not its target's.
// 07777 keeps the permission, setuid, setgid and sticky bits; a missing file gives 0, which no
// expected file mode equals.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
bool regular(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The temporary names PrivateDir and replace_file would try first for
// `name` in this process.
std::vector<std::string> temp_names(const std::string& name) {
  // For setup.exe in process 4242 these are .setup.exe.4242-0 up to .setup.exe.4242-11. They have
  // to follow the writers' own naming, or the links lie where no writer looks.
  std::vector<std::string> out;
  for (int n = 0; n < 12; ++n)
    out.push_back("." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(n));
  return out;
}

// Gives the test a victim file and home, config, data and runtime folders of its own under dir.
// plant lays links to the victim, a writer runs, and expect_victim_untouched tells whether a link
// was followed.
class Writers : public DiagTest {
 protected:
  // A link at each of `names` in `folder`, all to the victim.
  void plant(const fs::path& folder, const std::vector<std::string>& names) {
    fs::create_directories(folder);
    for (const auto& n : names) {
      std::error_code ec;
      // create_symlink fails on a name that is taken, so an earlier entry is removed first; a name
      // that was free is no problem.
      fs::remove(folder / n, ec);
      fs::create_symlink(victim, folder / n);
    }
  }
  void expect_victim_untouched() {
    // The mode is checked as well as the text, since a chmod through a link would change 0644
    // without touching the content.
    EXPECT_EQ(slurp(victim), kVictim);
    EXPECT_EQ(mode_of(victim), 0644u);
  }

  fs::path victim = dir / "victim";
  // Declared before home_env, which reads it: members are initialised in the order they are
  // declared.
  fs::path home = dir / "home";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (dir / "config").string()};
  ScopedEnv data_env{"XDG_DATA_HOME", (dir / "data").string()};
  ScopedEnv runtime_env{"XDG_RUNTIME_DIR", (dir / "run").string()};

  void SetUp() override {
    spit(victim, std::string(kVictim));
    ::chmod(victim.c_str(), 0644);
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
  }
};

// What a writer made, looked at before it may remove it again.
struct Made {
  bool refused = false;  // the writer would not write at all
  bool is_regular = false;
  unsigned mode = 0, folder_mode = 0;
};
Made made(const fs::path& file) {
  return {false, regular(file), mode_of(file), mode_of(file.parent_path())};
}
Made refused() { return {true}; }

TEST_F(Writers, NoneFollowsALinkAtItsNameOrItsTemporaryName) {
  // The log plug-in writing one line to folder/app.log.
  const auto log_once = [&](const fs::path& folder) {
    zv::shell::headless::HeadlessBackend* backend = nullptr;
    auto builder = zv::shell::headless::make_builder(backend);
    zv::shell::plugins::LogOptions options;
    auto target = zv::shell::plugins::LogTarget::to_file();
    target.folder = folder;
    target.file_name = "app.log";
    options.targets = {target};
    builder.plugin(zv::shell::plugins::log(options));
    auto app = builder.build(zv::shell::headless::test_config("cloud.example.writers"));
    // A failed ASSERT leaves this lambda, not the test, so the row goes on to its own checks.
    ASSERT_TRUE(app.ok()) << app.error();
    zv::shell::headless::HeadlessRun run(std::move(app).value(), backend);
    backend->wait_running();
    zv::log::info("zv_test", "[test] one line");
    // exit asks the run to end and wait sees it through. The sinks are cleared last because they
    // belong to the whole process and would take in the lines of later rows.
    run.handle().exit(0);
    run.wait();
    zv::log::set_sinks({});
  };
  struct Row {
    std::string what;
    std::function<Made()> write;  // plants its links, then writes
    unsigned folder_mode;         // 0: the folder is not the writer's to make
  };
  const std::vector<Row> rows = {
      {"window state",
       [&] {
         const fs::path file = dir / "config" / "app" / ".window-state.json";
         auto names = temp_names(".window-state.json");
         names.push_back(".window-state.json");
         names.push_back(".window-state.json.tmp");  // older versions' fixed name
         plant(file.parent_path(), names);
         EXPECT_TRUE(zv::shell::plugins::write_window_state(file, {{"main", {416, 152}}}).ok());
         EXPECT_EQ(zv::shell::plugins::read_window_state(file),
                   (zv::shell::plugins::WindowPositions{{"main", {416, 152}}}));
         // symlink_status doesn't follow links, so even one to a missing file would count as
         // existing: the planted link has to be gone.
         EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + ".tmp")));
         return made(file);
       },
       0},
      {"hand-over page",
       [&] {
         const fs::path folder = dir / "run" / "pages";
         std::vector<std::string> names;
         // Four possible page names with twelve temporary names each: 4 × 13 = 52 links.
         for (int n = 0; n < 4; ++n) {
           const std::string page =
               "open-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".html";
           names.push_back(page);
           for (const auto& t : temp_names(page)) names.push_back(t);
         }
         plant(folder, names);
         ::chmod(folder.c_str(), 0700);
         zv::shell::plugins::OpenerOptions options;
         options.program = "/bin/true";  // ends well: the page waits for its reader
         options.page_folder = folder;
         zv::shell::plugins::Opener opener(options);
         EXPECT_TRUE(opener.open_private("https://example.test/?secret=1").ok());
         // The folder may also hold planted links; regular turns them down, so the first entry
         // that passes is the page. It is looked at while opener is still alive.
         for (const auto& e : fs::directory_iterator(folder))
           if (regular(e.path())) return made(e.path());
         ADD_FAILURE() << "no page written";
         return Made{};
       },
       0700},
      {"installer",
       [&] {
         const fs::path folder = dir / "tmp" / "zarn-update-0.14.0";
         auto names = temp_names("setup.exe");
         names.push_back("setup.exe");
         plant(folder, names);
         ::chmod(folder.c_str(), 0700);
         auto d = zv::platform::PrivateDir::open(folder);
         EXPECT_TRUE(d.ok()) << d.error();
         if (!d) return Made{};
         EXPECT_TRUE(d->write_file("setup.exe", "MZ installer").ok());
         return made(folder / "setup.exe");
       },
       0700},
      {"update folder itself",
       [&] {
         const fs::path folder = dir / "tmp2" / "zarn-update-0.14.0";
         fs::create_directories(folder.parent_path());
         // Here the folder is itself a link, to a folder that exists, so open has to refuse
         // because of the link and not for want of a target.
         fs::create_directory_symlink(dir, folder);
         EXPECT_FALSE(zv::platform::PrivateDir::open(folder).ok());
         return refused();
       },
       0},
      {"RDP file",
       [&] {
         const fs::path folder = dir / "rdp-root" / "zarn-rdp";
         const std::string name = support::rdp_file_name("10.1.2.3", ::getpid());
         auto names = temp_names(name);
         names.push_back(name);
         plant(folder, names);
         ::chmod(folder.c_str(), 0700);
         support::RdpOptions options;
         options.runtime_root = dir / "rdp-root";
         auto path = support::write_rdp_file("10.1.2.3", "anna", options);
         EXPECT_TRUE(path.ok()) << path.error();
         return path ? made(*path) : Made{};
       },
       0700},
      {"single-instance lock",
       [&] {
         plant(dir / "run", {"cloud.example.writers.lock"});
         EXPECT_FALSE(zv::shell::plugins::InstanceLock::acquire("cloud.example.writers", {}).ok());
         return refused();
       },
       0},
      {"log file",
       [&] {
         plant(dir / "logs", {"app.log"});
         // The first run meets the link, and its line is lost rather than written through. With
         // the link gone the second run makes the file. No chmod is done here, so the 0700
         // expected of the folder is for the log plug-in to set.
         log_once(dir / "logs");  // refused at the link
         expect_victim_untouched();
         fs::remove(dir / "logs" / "app.log");
         log_once(dir / "logs");
         return made(dir / "logs" / "app.log");
       },
       0700},
      {"diagnostics archive",
       [&] {
         plant(home / "Desktop", {"zarn-diag-20260514-090507.zip"});
         CorePeer core(core_options());
         support::ArchiveOptions options;
         // The fixed clock makes the archive's name, which carries the time to the second, known
         // in time to plant a link there.
         options.now = [] { return std::chrono::system_clock::from_time_t(1778749507); };
         auto bundle = support::write_diagnostics_zip(core.run->handle(), {}, settings, options);
         EXPECT_TRUE(bundle.ok()) << bundle.error();
         // Looks at the path the writer reports, so the check does not depend on the planted name
         // being the one used.
         return bundle ? made(bundle->path) : Made{};
       },
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Made m = row.write();
    expect_victim_untouched();
    // A refused row has no file to look at, so the victim check above is all that is left for it
    // here.
    if (m.refused) continue;
    EXPECT_TRUE(m.is_regular);
    EXPECT_EQ(m.mode, 0600u);
    if (row.folder_mode != 0) {
      EXPECT_EQ(m.folder_mode, row.folder_mode);
    }
  }
}

}  // namespace
}  // namespace vorlix::testing
