// The directory over ssh, with libssh's client: logins by password, keyboard-interactive and
// key, refusals that cost nothing but a console line, sign-up as "new", the pty's size, the
// requests refused, and ssh and telnet users in one directory under one set of limits.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "tests/net/harness.h"
#include "tests/net/ssh_client.h"

namespace qorzl::nettest {
namespace {

TEST(SshTest, PasswordLoginWalksAVisitAndAddsAnEntry) {
  Server server({.before = plumbers});
  SshClient c(server.ssh_port(), {.password = server.sysop_password()});
  ASSERT_TRUE(c.has_shell()) << c.error();
  // No second login: the directory's terminal line, then its top prompt.
  const std::string first = c.expect(msg(11));
  // The ssh login has already named the user, so the name prompt must not appear anywhere before
  // the first top prompt.
  EXPECT_EQ(count(first, text(HostText::name_prompt)), 0) << first;
  EXPECT_NE(first.find("Terminal: dumb, 80 x 24"), std::string::npos) << first;
  EXPECT_TRUE(
      server.wait_console("login \"Sysop\" from 127.0.0.1 over ssh (terminal dumb, 80x24)"));

  say(c, "s", 39);
  say(c, "plumbers", 42);
  const std::string list = say(c, "l", 42);
  EXPECT_NE(list.find("Joe's Pipes"), std::string::npos) << list;
  EXPECT_NE(add_entry(c, "Leak Busters", "555-0103", "weekdays").find(msg(56)),
            std::string::npos);
  EXPECT_TRUE(leave(c));
  EXPECT_TRUE(server.wait_console("logoff \"Sysop\" from 127.0.0.1"));
  // Read from the server's directory after the log-off, so the count of 3 includes the entry just
  // added.
  EXPECT_EQ(read_contents(server.dir()).entries_per_category["Plumbers"], 3);
  // Comes last so that the search covers the whole visit, from login to log-off: the password may
  // not show in any console line.
  for (const std::string& line : server.console()) {
    EXPECT_EQ(line.find(server.sysop_password()), std::string::npos) << line;
  }
}

TEST(SshTest, KeyboardInteractiveAndKeyLogins) {
  std::string line;
  // The account must hold its key before the server starts, so the keys are made in this callback.
  // They go beside the server's directory, not into it, and line is declared before the server
  // because the callback captures it by reference.
  Server server({.before = [&](const std::filesystem::path& dir) {
    line = make_ssh_key(dir.parent_path() / "id_ed25519");
    add_ssh_key(dir, "Sysop", line);
    make_ssh_key(dir.parent_path() / "other_key");
  }});
  const std::string keys = (server.dir().parent_path()).string();

  SshClient kbd(server.ssh_port(),
                {.password = server.sysop_password(), .keyboard_interactive = true});
  ASSERT_TRUE(kbd.has_shell()) << kbd.error();
  kbd.expect(msg(11));

  SshClient by_key(server.ssh_port(), {.key_file = keys + "/id_ed25519"});
  ASSERT_TRUE(by_key.has_shell()) << by_key.error();
  by_key.expect(msg(11));
  // Two such lines are awaited, one for the keyboard-interactive login and one for the key login.
  EXPECT_TRUE(server.wait_console("login \"Sysop\" from 127.0.0.1 over ssh", 2));

  // A key the account does not hold, and a key for an account that is not there: refused,
  // and neither counts as a failed password.
  SshClient other(server.ssh_port(), {.key_file = keys + "/other_key"});
  // The connection stands and only the login is refused, which shows that the key exchange was not
  // what failed.
  EXPECT_TRUE(other.connected());
  EXPECT_FALSE(other.authenticated());
  // Offers the key that Sysop's account does hold, so the refusal comes from the name and not from
  // a bad key.
  SshClient nobody(server.ssh_port(), {.user = "Nobody", .key_file = keys + "/id_ed25519"});
  EXPECT_FALSE(nobody.authenticated());
  EXPECT_EQ(server.console_count("failed login"), 0);
}

TEST(SshTest, AnUnknownNameFailsAsAWrongPasswordDoes) {
  Server server;
  for (const char* user : {"Sysop", "Nobody"}) {
    SshClient c(server.ssh_port(), {.user = user, .password = "wrong", .shell = false});
    EXPECT_TRUE(c.connected()) << user;
    EXPECT_FALSE(c.authenticated()) << user;
  }
  // The line names no user, so the same text has to appear twice, once for the known name and once
  // for the unknown one.
  EXPECT_TRUE(server.wait_console("failed login from 127.0.0.1 over ssh (password)", 2));
}

TEST(SshTest, NewSignsUpAndTheAccountLogsInOverEitherTransport) {
  Server server({.config = {{"min_password_length", "10"}}});
  {
    // Any password will do for "new": the shell opens and begins with the sign-up's question for a
    // name.
    SshClient c(server.ssh_port(), {.user = "new", .password = "anything"});
    ASSERT_TRUE(c.has_shell()) << c.error();
    c.expect(text(HostText::new_name));
    c.send_line("Ann Example");
    finish_sign_up(c, "long enough secret");
    EXPECT_TRUE(server.wait_console("sign-up \"Ann Example\" from 127.0.0.1 over ssh"));
    c.send_line("x");
    // Reads on until the channel closes, so the sign-up session is finished before the new account
    // logs in.
    c.until_closed();
  }
  // The name was signed up as "Ann Example"; the lower-case form shows that ssh logins ignore case
  // in names.
  SshClient ssh(server.ssh_port(), {.user = "ann example", .password = "long enough secret"});
  ASSERT_TRUE(ssh.has_shell()) << ssh.error();
  ssh.expect(msg(10));
  Client telnet(server.port());
  telnet.login("Ann Example", "long enough secret");
  EXPECT_TRUE(server.wait_console("login \"Ann Example\" from 127.0.0.1 over telnet"));
}

TEST(SshTest, NewIsToldWhenSignUpIsClosed) {
  Server server({.config = {{"signup", "false"}}});
  // Upper case counts as "new" too. The login still gets a shell, since that is where the message
  // about closed sign-up is shown.
  SshClient c(server.ssh_port(), {.user = "NEW", .password = "x"});
  ASSERT_TRUE(c.has_shell()) << c.error();
  c.expect(text(HostText::signup_closed));
  bool closed = false;
  c.until_closed(kWait, &closed);
  // until_closed does not fail on a timeout, so this is what proves that the server closed the
  // channel.
  EXPECT_TRUE(closed);
}

TEST(SshTest, ThePtySizeAndItsChangesAreTheScreen) {
  Server server;
  // 100 x 30 differs from the client's default of 80 x 24 and from the later 120 x 40, so neither
  // check can pass on a default or an old size.
  SshClient c(server.ssh_port(),
              {.password = server.sysop_password(), .width = 100, .height = 30});
  ASSERT_TRUE(c.has_shell()) << c.error();
  EXPECT_NE(c.expect(msg(11)).find("Terminal: dumb, 100 x 30"), std::string::npos);
  c.resize(120, 40);
  // Waiting for this line makes sure the server has handled the new size before the next command
  // is typed.
  EXPECT_TRUE(server.wait_console("window \"Sysop\" from 127.0.0.1 120x40"));
  // Still served after the change.
  say(c, "l", 11);
}

TEST(SshTest, ExecSubsystemsAndASecondChannelAreRefused) {
  Server server;
  {
    // No shell is asked for, so the channels of exec and subsystem are not refused merely for
    // being a second one.
    SshClient c(server.ssh_port(), {.password = server.sysop_password(), .shell = false});
    ASSERT_TRUE(c.authenticated()) << c.error();
    EXPECT_FALSE(c.exec("cat /etc/passwd"));
    EXPECT_FALSE(c.subsystem("sftp"));
  }
  EXPECT_TRUE(server.wait_console("refused exec over ssh from 127.0.0.1"));
  EXPECT_TRUE(server.wait_console("refused a subsystem over ssh from 127.0.0.1"));

  SshClient c(server.ssh_port(), {.password = server.sysop_password()});
  ASSERT_TRUE(c.has_shell()) << c.error();
  c.expect(msg(11));
  // The shell's channel is still open here, which makes this one the second.
  EXPECT_FALSE(c.second_channel());
  EXPECT_TRUE(server.wait_console("refused a second channel over ssh"));
  say(c, "l", 11);  // the session goes on
}

// Raw bytes to the ssh port: a client that goes away in the middle of the handshake.
TEST(SshTest, AHandshakeCutShortIsOneConsoleLineAndFreesItsPlace) {
  // With a single place per address, a cut handshake that kept its place would block the next
  // connection and the login at the end.
  Server server({.config = {{"connections_per_address", "1"}}});
  using namespace std::string_literals;
  int cut = 0;
  // The cuts come before the client's version line, right after it, and inside a packet. The s
  // suffix keeps the zero bytes, where a plain C string would end at the first. Read as a packet
  // length, the bytes 0, 0, 1, 0 announce 256 bytes, of which only the 7 of "garbage" follow.
  for (const std::string& sent : {""s, "SSH-2.0-test\r\n"s, "SSH-2.0-test\r\n\0\0\x01\0garbage"s}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(server.ssh_port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    char banner[256];
    // Getting the server's version line first proves that the server took the connection before it
    // is cut.
    ASSERT_GT(::read(fd, banner, sizeof banner), 0);  // the server's version line
    EXPECT_EQ(std::string(banner, 4), "SSH-");
    // The empty case skips the write, which would return 0 and fail the assertion.
    if (!sent.empty()) {
      ASSERT_GT(::write(fd, sent.data(), sent.size()), 0);
    }
    ::close(fd);
    // Each close is seen before the next connection, which would otherwise find the one
    // place per address still taken.
    ASSERT_TRUE(server.wait_console("hang-up from 127.0.0.1 over ssh", ++cut));
  }
  // Exactly three, so no cut handshake left more than one line.
  EXPECT_EQ(server.console_count("hang-up from 127.0.0.1 over ssh"), 3);
  // The one place per address is free again.
  SshClient c(server.ssh_port(), {.password = server.sysop_password()});
  ASSERT_TRUE(c.has_shell()) << c.error();
  c.expect(msg(11));
}

TEST(SshTest, AClientThatNeverLogsInIsDisconnected) {
  Server server({.config = {{"login_seconds", "5"}}});
  // The client object lives on through the wait below, so the connection is ended by the server's
  // 5 second limit and not by the client leaving.
  SshClient c(server.ssh_port(), {.password = "wrong", .shell = false});
  ASSERT_TRUE(c.connected());
  EXPECT_TRUE(server.wait_console("hang-up from 127.0.0.1 over ssh (no login within 5 s)"));
}

TEST(SshTest, OlderCiphersOnlyWhenTheSettingAllowsThem) {
  {
    Server server;
    SshClient c(server.ssh_port(), {.password = server.sysop_password(), .ciphers = "aes128-cbc"});
    // Without a common cipher the key exchange fails, so the client does not get as far as a
    // login.
    EXPECT_FALSE(c.connected());
    EXPECT_TRUE(server.wait_console("hang-up from 127.0.0.1 over ssh (ssh key exchange failed"));
  }
  Server server({.before = [](const std::filesystem::path& dir) {
    const auto path = dir / "qorzl.conf";
    std::stringstream conf;
    // The temporary stream lives until the end of this statement, long enough for its buffer to be
    // copied.
    conf << std::ifstream(path).rdbuf();
    std::string text = conf.str();
    // 26 is the length of the commented-out setting, "# " included. If the file lacks that text,
    // find returns npos and replace throws, so the test cannot go on with the setting unchanged.
    text.replace(text.find("# legacy_algorithms = true"), 26, "legacy_algorithms = true");
    // The temporary is flushed and closed at the semicolon, before the server starts.
    std::ofstream(path) << text;
  }});
  SshClient c(server.ssh_port(), {.password = server.sysop_password(), .ciphers = "aes128-cbc"});
  ASSERT_TRUE(c.has_shell()) << c.error();
  c.expect(msg(11));
}

TEST(SshTest, TelnetAndSshUsersShareTheDirectoryAndItsLimits) {
  Server server({.config = {{"max_users", "2"}},
                 .before = [](const std::filesystem::path& dir) {
                   plumbers(dir);
                   add_user(dir, "Mod", {"DIRECTORY", "DIROP"}, "mod-password");
                 }});
  SshClient ssh(server.ssh_port(), {.password = server.sysop_password()});
  ASSERT_TRUE(ssh.has_shell()) << ssh.error();
  ssh.expect(msg(11));
  Client telnet(server.port());
  telnet.login("Mod", "mod-password");

  // The two places are taken, whichever way the third comes.
  Client third(server.port());
  third.expect(text(HostText::full));
  // Over telnet the third user connects and reads that the directory is full; over ssh the refusal
  // comes before the connection is complete.
  SshClient fourth(server.ssh_port(), {.password = server.sysop_password()});
  EXPECT_FALSE(fourth.connected());
  EXPECT_TRUE(server.wait_console("refused 127.0.0.1 over ssh (the directory is full)"));

  say(ssh, "s", 39);
  say(ssh, "plumbers", 42);
  add_entry(ssh, "Leak Busters", "555-0103", "weekdays");

  say(telnet, "s", 39);
  say(telnet, "plumbers", 42);
  add_entry(telnet, "Pipe Dreams", "555-0102", "evenings");
  // Each side lists after the other has added an entry, so the sharing is shown in both directions
  // between sessions that were open all along.
  const std::string seen_by_telnet = say(telnet, "l", 49);
  EXPECT_NE(seen_by_telnet.find("Leak Busters"), std::string::npos) << seen_by_telnet;

  const std::string seen_by_ssh = say(ssh, "l", 49);
  EXPECT_NE(seen_by_ssh.find("Pipe Dreams"), std::string::npos) << seen_by_ssh;
}

TEST(SshTest, FiftyUsersAtOnce) {
  constexpr int kUsers = 50;
  Server server({.config = {{"max_users", "64"}, {"connections_per_address", "64"}},
                 .before = [](const std::filesystem::path& dir) {
                   plumbers(dir);
                   add_user(dir, "Reader", {"DIRECTORY"}, "reader-password");
                 }});
  // SshClient can be neither copied nor moved, so the vector holds pointers.
  std::vector<std::unique_ptr<SshClient>> users;
  for (int i = 0; i < kUsers; ++i) {
    // SshOptions is spelled out because make_unique cannot forward a bare braced list.
    users.push_back(std::make_unique<SshClient>(
        server.ssh_port(), SshOptions{.user = "Reader", .password = "reader-password"}));
    ASSERT_TRUE(users.back()->has_shell()) << i << ": " << users.back()->error();
  }
  // Each step is finished for all users before the next begins, which keeps the 50 sessions open
  // side by side. Output for a client whose turn has not come waits until its own expect reads it.
  for (auto& u : users) u->expect(msg(10));
  for (auto& u : users) u->send_line("s");
  for (auto& u : users) u->expect(msg(39));
  for (auto& u : users) u->send_line("plumbers");
  for (auto& u : users) u->expect(msg(41));
  for (auto& u : users) u->send_line("l");
  for (auto& u : users) {
    const std::string list = u->expect(msg(49));
    EXPECT_NE(list.find("Joe's Pipes"), std::string::npos);
  }
  EXPECT_EQ(server.console_count("login \"Reader\" from 127.0.0.1 over ssh"), kUsers);
}

}  // namespace
}  // namespace qorzl::nettest
