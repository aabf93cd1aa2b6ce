// Real clients we did not write, each on a pty under expect: inetutils telnet and PuTTY's
// plink in telnet mode; OpenSSH's ssh and plink over ssh (ssh.exp). One script walks a visit (see visit.exp), and the console
// shows what the server negotiated: the terminal type and size at login, and the resize;
// another walks one with the client set to CP437 (cp437.exp).
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/net/harness.h"
#include "tests/net/ssh_client.h"

namespace qorzl::nettest {
namespace {

// Runs an expect script with its arguments; returns its exit status, its output in *log.
int run_expect(const char* script, std::vector<std::string> script_args, const Server& server,
               std::string* log) {
  std::vector<std::string> args = {"expect", "-f",
                                   std::string(QORZL_NET_TESTS_DIR) + "/" + script};
  args.insert(args.end(), script_args.begin(), script_args.end());
  const int rc = run_logged(args, server.dir().parent_path() / "expect.log", log);
  if (rc == -1 && log->rfind("cannot run", 0) == 0) *log += " (scripts/deps.sh --test installs it)";
  return rc;
}

// The telnet scripts: CLIENT PORT PASSWORD HOME.
int run_script(const char* script, const char* client, const Server& server, std::string* log) {
  return run_expect(script,
                    {client, std::to_string(server.port()), server.sysop_password(),
                     (server.dir().parent_path() / "home").string()},
                    server, log);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class RealClientTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RealClientTest, WalksAVisitWithTheNegotiatedTerminal) {
  Server server({.before = plumbers});
  std::string log;
  EXPECT_EQ(run_script("visit.exp", GetParam(), server, &log), 0) << log;
  ASSERT_TRUE(server.wait_console("logoff \"Sysop\" from 127.0.0.1"));
  std::vector<std::string> logins, windows;
  for (const std::string& line : server.console()) {
    if (line.rfind("login ", 0) == 0) logins.push_back(lower(line));
    if (line.rfind("window ", 0) == 0) windows.push_back(line);
  }
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0], "login \"sysop\" from 127.0.0.1 over telnet (terminal xterm, 80x24)");
  ASSERT_FALSE(windows.empty()) << "no resize reached the server";
  EXPECT_EQ(windows.back(), "window \"Sysop\" from 127.0.0.1 100x30");
}

void cafes(const std::filesystem::path& dir) {
  Fixture f(dir);
  f.category("Cafés");
  f.entry("Cafés", "Café Noir", "555-0101", "");
  f.entry("Cafés", "Straße", "555-0102", "");
  f.entry("Cafés", "Tee — Haus", "555-0103", "");
}

// A client set to CP437 sends and gets CP437; what it typed is stored as UTF-8.
TEST_P(RealClientTest, SetToCp437) {
  Server server({.before = cafes});
  std::string log;
  EXPECT_EQ(run_script("cp437.exp", GetParam(), server, &log), 0) << log;
  ASSERT_TRUE(server.wait_console("logoff \"Sysop\" from 127.0.0.1"));
  const Contents c = read_contents(server.dir());
  EXPECT_NE(std::find(c.titles.begin(), c.titles.end(), "Crêpe"), c.titles.end());
}

// ---- ssh ----------------------------------------------------------------------------------

struct SshCase {
  const char* mode;  // of ssh.exp
  bool logs_in;
  const char* console;  // a line the server must say
};

void PrintTo(const SshCase& c, std::ostream* os) { *os << c.mode; }

class RealSshClientTest : public ::testing::TestWithParam<SshCase> {};

TEST_P(RealSshClientTest, ServesOrRefusesAsTheClientAsks) {
  const SshCase& c = GetParam();
  Server server({.before = [](const std::filesystem::path& dir) {
    plumbers(dir);
    add_ssh_key(dir, "Sysop", make_ssh_key(dir.parent_path() / "held_key"));
    make_ssh_key(dir.parent_path() / "other_key");
  }});
  const std::filesystem::path home = server.dir().parent_path() / "home";
  std::filesystem::create_directories(home);
  const std::string key =
      (server.dir().parent_path() / (std::string(c.mode) == "unknown" ? "other_key" : "held_key"))
          .string();
  std::string log;
  EXPECT_EQ(run_expect("ssh.exp",
                       {c.mode, std::to_string(server.ssh_port()), server.sysop_password(),
                        home.string(), key, host_key_fingerprint(server.dir())},
                       server, &log),
            0)
      << log;
  EXPECT_TRUE(server.wait_console(c.console)) << log;
  if (c.logs_in) {
    ASSERT_TRUE(server.wait_console("logoff \"Sysop\" from 127.0.0.1"));
    if (std::string(c.mode) == "visit") {
      const Contents files = read_contents(server.dir());
      EXPECT_NE(std::find(files.titles.begin(), files.titles.end(), "Pipe Dreams"),
                files.titles.end());
    }
    EXPECT_EQ(server.console_count("login \"Sysop\" from 127.0.0.1 over ssh (terminal xterm, 80x24)"),
              1);
  } else {
    EXPECT_EQ(server.console_count("login \""), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clients, RealSshClientTest,
    ::testing::Values(SshCase{"visit", true, "window \"Sysop\" from 127.0.0.1 100x30"},
                      SshCase{"key", true, "logoff \"Sysop\""},
                      SshCase{"plink", true, "logoff \"Sysop\""},
                      SshCase{"wrong", false, "failed login from 127.0.0.1 over ssh (password)"},
                      SshCase{"unknown", false, "hang-up from 127.0.0.1 over ssh"},
                      SshCase{"exec", false, "refused exec over ssh from 127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.mode); });

INSTANTIATE_TEST_SUITE_P(Clients, RealClientTest, ::testing::Values("telnet", "plink"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace qorzl::nettest
