#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "platform/process.hpp"
#include "platform/system_facts.hpp"
#include "src/support/windows_facts.hpp"
#include "tests/common/core_peer.hpp"
#include "tests/support/diag/diag_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using vorlix::testing::DiagTest;
namespace win = vorlix::support;
namespace support = vorlix::support;

// ---- Windows tool output ----

TEST(WindowsReaders, ToolOutputTable) {
  struct VersionCase {
    std::string output;
    std::optional<std::string> version;
  };
  // The version is whatever stands between "[Version " and the closing bracket. Nothing between
  // them gives an empty string, while a missing bracket gives no value at all.
  for (const auto& c : std::vector<VersionCase>{
           {"\r\nMicrosoft Windows [Version 10.0.22631.4602]\r\n", "10.0.22631.4602"},
           {"Microsoft Windows [Version ]", ""},
           {"Microsoft Windows [Version 10.0.19045", std::nullopt},
           {"Microsoft Windows", std::nullopt},
       }) {
    EXPECT_EQ(win::read_os_version(c.output), c.version) << c.output;
  }

  struct FixupCase {
    std::string edition;
    std::optional<std::string> version;
    std::string expected;
  };
  // The edition text can say Windows 10 on a Windows 11 machine, so the third part of the version
  // decides: 22000 is already Windows 11, 20348 is not. A missing or non-numeric build changes
  // nothing, and neither does an edition that does not name Windows 10.
  for (const auto& c : std::vector<FixupCase>{
           {"Windows 10 Pro", "10.0.22631.4602", "Windows 11 Pro"},
           {"Windows 10 Pro", "10.0.22000.1", "Windows 11 Pro"},
           {"Windows 10 Pro", "10.0.19045.3803", "Windows 10 Pro"},
           {"Windows 10 Pro", "10.0.20348.2227", "Windows 10 Pro"},
           {"Windows 10 Pro", std::nullopt, "Windows 10 Pro"},
           {"Windows 10 Pro", "10.0", "Windows 10 Pro"},
           {"Windows 10 Pro", "10.0.x22631", "Windows 10 Pro"},
           {"Windows Server 2022", "10.0.22631.1", "Windows Server 2022"},
       }) {
    EXPECT_EQ(win::windows11_fixup(c.edition, c.version), c.expected)
        << c.edition << " " << c.version.value_or("(none)");
  }

  // The value is the rest of the line after the type, inner spaces included, without the line
  // ending. A REG_SZ line with nothing after it counts as no value.
  EXPECT_EQ(win::read_registry_value("\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\r\n"
                                     "    ProductName    REG_SZ    Windows 10 Pro\r\n"),
            "Windows 10 Pro");
  EXPECT_EQ(win::read_registry_value("    a    REG_SZ    \r\n    b    REG_SZ\r\n"), std::nullopt);

  struct ScCase {
    int exit_code;
    std::string output;
    std::string state;
    std::optional<std::uint32_t> pid;
  };
  // A non-zero exit code is judged by the code: 1060, Windows' error for a service that does not
  // exist, gives NotInstalled, while 5 gives Unknown. With exit code 0 the STATE line decides, and
  // an unfamiliar state or a line without a colon gives Unknown.
  for (const auto& c : std::vector<ScCase>{
           {0,
            "SERVICE_NAME: ZAZERADIvureri\r\n        STATE              : 4  RUNNING \r\n"
            "        PID                : 4242\r\n",
            "Running", 4242},
           {0, "        STATE              : 9  ODD\r\n        PID                : 0\r\n",
            "Unknown", 0},
           {0, "        STATE              : 1  STOPPED\r\n        PID                : x1\r\n",
            "Stopped", std::nullopt},
           {0, "        STATE  no colon\r\n", "Unknown", std::nullopt},
           {0, "", "Unknown", std::nullopt},
           {1060, "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:", "NotInstalled",
            std::nullopt},
           {5, "[SC] OpenService FAILED 5:\r\n\r\nAccess is denied.", "Unknown", std::nullopt},
       }) {
    EXPECT_EQ(win::service_state_for_exit(c.exit_code, c.output), c.state) << c.output;
    // The pid is read only from output of a successful query. A pid of 0 is kept as 0; text such
    // as x1 gives none.
    if (c.exit_code == 0) {
      EXPECT_EQ(win::read_service_pid(c.output), c.pid) << c.output;
    }
  }

  EXPECT_EQ(win::read_binary_path(
                "        BINARY_PATH_NAME   : \"C:\\Program Files\\ZARN\\svc.exe\"\r\n"),
            "C:\\Program Files\\ZARN\\svc.exe");
  // Quotes are stripped only at the ends of the value, so the one after svc.exe stays and the
  // arguments remain attached.
  EXPECT_EQ(win::read_binary_path("        BINARY_PATH_NAME   : \"C:\\svc.exe\" --service\r\n"),
            "C:\\svc.exe\" --service");
  // A line with an empty path is passed over and the next matching line is used.
  EXPECT_EQ(win::read_binary_path("BINARY_PATH_NAME   :  \r\nBINARY_PATH_NAME : C:\\b.exe\r\n"),
            "C:\\b.exe");
  EXPECT_EQ(win::read_binary_path("BINARY_PATH_NAME no colon\r\n"), std::nullopt);

  // Lines are trimmed and blank ones dropped, while their order is kept.
  EXPECT_EQ(win::read_address_lines("Ethernet: 10.0.0.5\r\n\r\n  WLAN: 192.168.1.4 \r\n"),
            (std::vector<std::string>{"Ethernet: 10.0.0.5", "WLAN: 192.168.1.4"}));

  struct AdapterCase {
    std::optional<std::string> output;
    bool present;
    std::optional<std::string> status;
  };
  // No output and empty output both mean no status, but blank lines give an empty status. The
  // adapter counts as present only when some text is left after trimming.
  for (const auto& c : std::vector<AdapterCase>{{std::nullopt, false, std::nullopt},
                                                {"", false, std::nullopt},
                                                {"\r\n\r\n", false, ""},
                                                {"Up\r\n", true, "Up"}}) {
    const auto got = win::read_adapter_status(c.output);
    EXPECT_EQ(got.present, c.present) << c.output.value_or("(none)");
    EXPECT_EQ(got.status, c.status) << c.output.value_or("(none)");
  }
}

// ---- Linux facts ----

TEST(LinuxFacts, OsReleaseAndRoutes) {
  // Values may be bare or in single or double quotes, and \" inside double quotes becomes a plain
  // quote. A value whose quote is never closed is dropped, without disturbing the line after it.
  const auto release = zv::platform::parse_os_release(
      "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME='Debian'\nVERSION_ID=12\n"
      "BROKEN=\"unclosed\nESCAPED=\"a \\\"b\\\"\"\n");
  EXPECT_EQ(release.at("PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(release.at("VERSION_ID"), "12");
  EXPECT_EQ(release.at("NAME"), "Debian");
  EXPECT_EQ(release.at("ESCAPED"), "a \"b\"");
  EXPECT_EQ(release.count("BROKEN"), 0u);

  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // An ordinary network route: its destination is not zero, so it must never be taken for the
  // default one.
  const std::string lan = "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  const std::string wifi_default =
      "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
  const std::string wired_default =
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  // The zero metric would make this the best default route, but its flags lack the bit that marks
  // a route as up, so it has to be ignored.
  const std::string down_default = "tun9\t00000000\t00000000\t0000\t0\t0\t0\t00000000\t0\t0\t0\n";
  // Of two usable default routes the lower metric wins, 100 against 600, although the wireless one
  // comes first in the table.
  EXPECT_EQ(zv::platform::default_route_interface(header + lan + wifi_default + wired_default),
            "eth0");
  EXPECT_EQ(zv::platform::default_route_interface(header + lan + down_default), std::nullopt);
  EXPECT_EQ(zv::platform::default_route_interface(header), std::nullopt);
}

class ClientFactsTest : public DiagTest {};

TEST_F(ClientFactsTest, ReadsReleaseRouteAndAddresses) {
  vorlix::testing::spit(dir / "os-release",
                        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
  vorlix::testing::spit(dir / "route",
                        "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                        "eth1\t00000000\t0101000A\t0003\t0\t0\t0\t00000000\n");
  settings.os_release = dir / "os-release";
  // The default route goes through eth1, which is what picks local_ip out of the addresses below.
  settings.route_table = dir / "route";
  settings.ipv4_addresses = [] {
    return std::vector<zv::platform::InterfaceAddress>{{"lo", "127.0.0.1"},
                                                       {"eth0", "192.168.1.4"},
                                                       {"eth1", "10.0.0.5"},
                                                       {"eth1", "169.254.3.3"},
                                                       {"docker0", "172.17.0.1"}};
  };
  settings.webview_version = [] { return std::optional<std::string>("2.44.3"); };
  vorlix::testing::ScopedEnv user("USER", "alice");

  const auto info = support::collect_client_info(settings);
  EXPECT_EQ(info.os_name, "Linux");
  EXPECT_EQ(info.os_version, "12");
  EXPECT_EQ(info.os_edition, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info.username, "alice");
  EXPECT_EQ(info.webview2_version, "2.44.3");
  EXPECT_EQ(info.local_ip, "10.0.0.5");
  EXPECT_EQ(info.all_ipv4, (std::vector<std::string>{"eth0: 192.168.1.4", "eth1: 10.0.0.5",
                                                     "docker0: 172.17.0.1"}));
  EXPECT_FALSE(info.arch.empty());
  EXPECT_NE(info.hostname, "");

  // Nothing readable: the fallbacks, and no default route means no local address.
  settings.os_release = dir / "missing";
  // Only the local address depends on the route table; the full list comes from ipv4_addresses and
  // keeps its three entries.
  settings.route_table = dir / "missing";
  settings.webview_version = [] { return std::optional<std::string>(); };
  // Declared after `user`, so it is destroyed first: USER goes back to alice and then to its value
  // from before the test.
  vorlix::testing::ScopedEnv no_user("USER", std::nullopt);
  const auto bare = support::collect_client_info(settings);
  EXPECT_EQ(bare.os_version, "unknown");
  EXPECT_EQ(bare.os_edition, std::nullopt);
  EXPECT_EQ(bare.webview2_version, std::nullopt);
  EXPECT_EQ(bare.local_ip, std::nullopt);
  EXPECT_EQ(bare.all_ipv4.size(), 3u);
  EXPECT_NE(bare.username, "unknown");  // the account's own name
}

TEST_F(ClientFactsTest, ClientInfoCommandAddsTheKnownPublicAddress) {
  vorlix::testing::CorePeer core(core_options());
  const auto empty = core.backend->call("get_client_info");
  ASSERT_TRUE(empty.ok) << empty.data;
  // ordered_json keeps the keys as they were sent; plain json would sort them by name and hide a
  // change of order.
  const auto doc = nlohmann::ordered_json::parse(empty.data);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"osName", "osVersion", "osEdition", "arch", "hostname",
                                            "username", "webview2Version", "localIp", "allIpv4",
                                            "wanIp"}));
  EXPECT_TRUE(doc["wanIp"].is_null());
  EXPECT_TRUE(doc["webview2Version"].is_null());  // the headless shell has no web engine
  EXPECT_TRUE(doc["allIpv4"].is_array());

  // The pointer is a parameter and not a capture because a coroutine copies its parameters into
  // its own frame, while captures stay in the lambda object. block_on returns once the address is
  // stored, so the next command already sees it.
  zv::async::block_on([](std::shared_ptr<vorlix::vpn::SharedWanIp> wan) -> zv::async::Task<void> {
    auto locked = co_await wan->lock();
    locked->address = "203.0.113.7";
  }(core.wan_ip));
  const auto known = core.backend->call("get_client_info");
  ASSERT_TRUE(known.ok) << known.data;
  EXPECT_EQ(nlohmann::json::parse(known.data)["wanIp"], "203.0.113.7");
}

TEST_F(ClientFactsTest, AppInfoNamesTheBuildAndTheProgramsFolder) {
  vorlix::testing::CorePeer core(core_options());
  const auto reply = core.backend->call("get_app_info");
  ASSERT_TRUE(reply.ok) << reply.data;
  const auto doc = nlohmann::ordered_json::parse(reply.data);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "gitCommit", "buildDate", "shellVersion",
                                            "installDir"}));
  // The version is written out here, so it has to change together with the application's version.
  EXPECT_EQ(doc["appVersion"], "0.13.0");
  // Only the length is checked, since the commit differs from build to build.
  EXPECT_EQ(doc["gitCommit"].get<std::string>().size(), 7u);
  EXPECT_EQ(doc["shellVersion"], std::string(zv::shell::kShellVersion));
  EXPECT_EQ(doc["installDir"], zv::platform::executable_path()->parent_path().string());

  // Seconds since 1970 are shown in UTC to the minute. Zero is a valid date, while a negative
  // number or one far beyond the calendar's range, such as 2 to the power of 60, gives "unknown".
  EXPECT_EQ(support::format_build_date(1777926180), "2026-05-04 20:23 UTC");
  EXPECT_EQ(support::format_build_date(0), "1970-01-01 00:00 UTC");
  EXPECT_EQ(support::format_build_date(-1), "unknown");
  EXPECT_EQ(support::format_build_date(std::int64_t{1} << 60), "unknown");
}

// ---- the service and its adapter ----

class ServiceFactsTest : public DiagTest {};

TEST_F(ServiceFactsTest, SystemctlTable) {
  struct Case {
    std::string name;
    std::string script;
    std::string state;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> path;
  };
  // LoadState=not-found outranks ActiveState and also drops the pid, so MainPID=0 gives none there
  // but 0 for a loaded, stopped unit. A reloading service counts as Running, and a failed one as
  // Stopped. The binary path is the path= part of ExecStart up to the next separator, without the
  // arguments.
  const std::vector<Case> cases = {
      {"running",
       "printf 'LoadState=loaded\\nActiveState=active\\nMainPID=812\\nExecStart={ "
       "path=/usr/sbin/zarnd ; argv[]=/usr/sbin/zarnd --foreground ; ignore_errors=no ; "
       "start_time=[n/a] ; pid=812 ; code=(null) ; status=0/0 }\\n'",
       "Running", 812, "/usr/sbin/zarnd"},
      {"reloading", "printf 'LoadState=loaded\\nActiveState=reloading\\nMainPID=9\\n'", "Running",
       9, std::nullopt},
      {"activating", "printf 'LoadState=loaded\\nActiveState=activating\\nMainPID=0\\n'",
       "StartPending", 0, std::nullopt},
      {"deactivating", "printf 'ActiveState=deactivating\\n'", "StopPending", std::nullopt,
       std::nullopt},
      {"inactive",
       "printf 'LoadState=loaded\\nActiveState=inactive\\nMainPID=0\\nExecStart={ "
       "path=/usr/sbin/zarnd ; argv[]=/usr/sbin/zarnd }\\n'",
       "Stopped", 0, "/usr/sbin/zarnd"},
      {"failed", "printf 'LoadState=loaded\\nActiveState=failed\\nMainPID=0\\nExecStart=\\n'",
       "Stopped", 0, std::nullopt},
      {"not-found",
       "printf 'LoadState=not-found\\nActiveState=inactive\\nMainPID=0\\nExecStart=\\n'",
       "NotInstalled", std::nullopt, std::nullopt},
      {"odd", "printf 'LoadState=loaded\\nActiveState=maintenance\\nMainPID=x\\n'", "Unknown",
       std::nullopt, std::nullopt},
      {"failing",
       "echo 'System has not been booted with systemd as init system (PID 1).' >&2; exit 1",
       "Unknown", std::nullopt, std::nullopt},
      {"hanging", "printf 'LoadState=not-found\\n'; exec sleep 30", "Unknown", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The hanging case prints not-found before it sleeps, yet must end as Unknown: output of a run
    // that hit the limit is not used. The other cases get ample time so that a slow machine does
    // not look like a hang.
    settings.child_time_limit = c.name == "hanging" ? 300ms : 20s;
    // Each case has its own script name and so its own .args file, which lets the arguments of the
    // running case be checked after the loop.
    settings.systemctl = recorder("systemctl-" + c.name, c.script);
    const auto diag = support::collect_vpn_diag(settings);
    EXPECT_EQ(diag.service_state, c.state) << c.name;
    EXPECT_EQ(diag.service_pid, c.pid) << c.name;
    EXPECT_EQ(diag.service_binary_path, c.path) << c.name;
  }
  // All properties come from a single call, and "--" ends the options before the unit name.
  EXPECT_EQ(recorded("systemctl-running"),
            (std::vector<std::string>{"show", "-p", "LoadState,ActiveState,MainPID,ExecStart", "--",
                                      "ZAZERADIvureri.service"}));

  // A systemctl that cannot be started is reported as a state too, so the rest of the diagnosis is
  // still returned.
  settings.systemctl = (dir / "no-such-systemctl").string();
  EXPECT_EQ(support::collect_vpn_diag(settings).service_state, "Unknown");

  // The machine's own systemctl, where systemd does not run (as in CI).
  if (!std::filesystem::exists("/run/systemd/system") &&
      std::filesystem::exists("/usr/bin/systemctl")) {
    settings.systemctl = "/usr/bin/systemctl";
    settings.child_time_limit = 10s;
    const auto diag = support::collect_vpn_diag(settings);
    EXPECT_EQ(diag.service_state, "Unknown");
    EXPECT_EQ(diag.service_pid, std::nullopt);
  }
}

TEST_F(ServiceFactsTest, AdapterFromOperstateAndTheCommand) {
  settings.systemctl = script("systemctl", "printf 'LoadState=not-found\\n'");
  struct Case {
    std::optional<std::string> operstate;
    bool present;
    std::optional<std::string> status;
  };
  // The status is the trimmed content of operstate. An interface that is down is still present; a
  // blank file gives an empty status and counts as absent, and a missing file gives no status.
  for (const auto& c : std::vector<Case>{{"up\n", true, "up"},
                                         {" down \n", true, "down"},
                                         {"\n", false, ""},
                                         {std::nullopt, false, std::nullopt}}) {
    // Clears the file of the case before, without which the last case would still find an adapter.
    std::filesystem::remove_all(dir / "net");
    if (c.operstate) vorlix::testing::spit(dir / "net" / "zarn0" / "operstate", *c.operstate);
    const auto diag = support::collect_vpn_diag(settings);
    EXPECT_EQ(diag.service_state, "NotInstalled");  // the adapter is read all the same
    EXPECT_EQ(diag.wintun_adapter_present, c.present) << c.operstate.value_or("(none)");
    EXPECT_EQ(diag.wintun_adapter_status, c.status) << c.operstate.value_or("(none)");
  }

  // "unknown" is a status like any other, so the adapter counts as present.
  vorlix::testing::spit(dir / "net" / "zarn0" / "operstate", "unknown\n");
  apply();
  vorlix::testing::CorePeer core(core_options());
  const auto reply = core.backend->call("get_vpn_diag");
  ASSERT_TRUE(reply.ok) << reply.data;
  // Compared as raw text, which also fixes the order of the keys and that missing values are sent
  // as null.
  EXPECT_EQ(reply.data,
            R"({"serviceState":"NotInstalled","servicePid":null,"serviceBinaryPath":null,)"
            R"("wintunAdapterPresent":true,"wintunAdapterStatus":"unknown"})");
}

// ---- the process runner ----

class ProcessTest : public DiagTest {};

TEST_F(ProcessTest, DrainsBothStreamsAndPassesTheExtraEnvironment) {
  // A megabyte on each stream: a runner reading one stream at a time would
  // leave the child blocked on the other.
  const auto program = script("chatty",
                              "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
                              "head -c 1048576 /dev/zero | tr '\\0' o\n"
                              "printf '%s' \"$ZV_ONLY_CHILD\" >&2\nread line || true\nexit 3");
  auto out = zv::platform::run_process(
      {.program = program, .extra_env = {{"ZV_ONLY_CHILD", "set"}}, .time_limit = 20s});
  // Exit code 3 is a result and not an error: ok() only says that the program was started and its
  // outcome collected.
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->stdout_bytes, std::string(1048576, 'o'));
  EXPECT_EQ(out->stderr_bytes, std::string(1048576, 'e') + "set");
  // The extra variable must be set for the child alone, not in the test's own environment.
  EXPECT_EQ(::getenv("ZV_ONLY_CHILD"), nullptr);
}

TEST_F(ProcessTest, TimeLimitKillsAndReapsTheChildAndItsChildren) {
  // The background sleep inherits the shell's output streams. Killing only the shell would leave
  // them open for up to 30 seconds, so a reader waiting for their end would be held up.
  const auto program =
      script("hang", "sleep 30 &\necho $! > '" + (dir / "grandchild").string() + "'\n" +
                         "echo $$ > '" + (dir / "child").string() + "'\nprintf partial\nwait");
  // The limit must leave the script time to write both pid files and "partial" before it is
  // killed.
  auto out = zv::platform::run_process({.program = program, .time_limit = 3s});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->exit_code, std::nullopt);
  // What the child wrote before the limit is still handed back, although there is no exit code.
  EXPECT_EQ(out->stdout_bytes, "partial");
  for (const char* name : {"child", "grandchild"}) {
    const std::string pid_text = vorlix::testing::slurp(dir / name);
    ASSERT_FALSE(pid_text.empty()) << name << " did not start within the limit";
    const pid_t pid = std::stoi(pid_text);
    // The child is reaped (gone); the grandchild is killed with the group.
    bool gone = false;
    // A killed process may take a moment to disappear, so this polls for about five seconds.
    for (int i = 0; i < 500 && !gone; ++i) {
      const std::string stat = vorlix::testing::slurp("/proc/" + std::to_string(pid) + "/stat");
      // The name in /proc/<pid>/stat stands in parentheses and may itself contain spaces or
      // parentheses, so the last one is searched for. Two characters further on is the one-letter
      // state.
      const auto close = stat.rfind(')');
      // A zombie left to whoever adopts it counts as ended.
      gone = stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << name;
  }
}

TEST_F(ProcessTest, OnlyAbsoluteProgramsStart) {
  // The bare name "sh" fails although a shell exists, because PATH is not searched. An empty name
  // gives the same error as a missing file.
  for (const auto& program : {(dir / "nothing").string(), std::string("sh"), std::string()}) {
    auto out = zv::platform::run_process({.program = program});
    ASSERT_FALSE(out.ok()) << program;
    EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
  }
  // The detached start follows the same rule: "true" is refused, its absolute path is accepted.
  EXPECT_FALSE(zv::platform::spawn_detached("true", {}).ok());
  EXPECT_TRUE(zv::platform::spawn_detached("/bin/true", {}).ok());
}

}  // namespace
