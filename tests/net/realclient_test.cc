// Real telnet clients we did not write, each on a pty under expect: inetutils telnet and
// PuTTY's plink in telnet mode. One script walks a visit (see visit.exp), and the console
// shows what the server negotiated: the terminal type and size at login, and the resize;
// another walks one with the client set to CP437 (cp437.exp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tests/net/harness.h"

extern char** environ;

namespace qorzl::nettest {
namespace {

void plumbers(const std::filesystem::path& dir) {
  Fixture f(dir);
  f.category("Plumbers");
  f.entry("Plumbers", "Joe's Pipes", "555-0100", "24 hours");
  f.entry("Plumbers", "Drain Masters", "555-0101", "weekdays");
}

// Runs an expect script for client; returns its exit status, its output in *log.
int run_script(const char* script, const char* client, const Server& server, std::string* log) {
  const std::string out = (server.dir().parent_path() / "expect.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> args = {"expect",
                                   "-f",
                                   std::string(QORZL_NET_TESTS_DIR) + "/" + script,
                                   client,
                                   std::to_string(server.port()),
                                   server.sysop_password(),
                                   (server.dir().parent_path() / "home").string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "expect", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    *log = "cannot run expect (scripts/deps.sh --test installs it)";
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(out);
  log->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

INSTANTIATE_TEST_SUITE_P(Clients, RealClientTest, ::testing::Values("telnet", "plink"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace qorzl::nettest
