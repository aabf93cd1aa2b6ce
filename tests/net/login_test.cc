// Login over telnet against the real server: good, wrong and unknown, three failures, the
// password never echoed nor logged, sign-up with "NEW" switched on and off, and both while
// another program holds the account database's write lock.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sqlite3.h>

#include "host/accounts.h"
#include "tests/net/harness.h"
#include "tests/net/ssh_client.h"

namespace qorzl::nettest {
namespace {


// Another program's write transaction on DIR/accounts.db, as `sqlite3` holds it after BEGIN
// IMMEDIATE and a change: from construction until release() or destruction.
class AccountsWriteLock {
 public:
  explicit AccountsWriteLock(const std::filesystem::path& dir) {
    const std::string file = (dir / host::kAccountsFile).string();
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << file << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 60'000);  // outwaits a write of the server's in progress
    held_ = exec("BEGIN IMMEDIATE; UPDATE accounts SET keys = keys || ''");
  }
  ~AccountsWriteLock() { release(); }
  AccountsWriteLock(const AccountsWriteLock&) = delete;
  AccountsWriteLock& operator=(const AccountsWriteLock&) = delete;

  bool held() const { return held_; }
  void release() {
    if (held_) exec("ROLLBACK");
    held_ = false;
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }

 private:
  bool exec(const char* sql) {
    char* err = nullptr;
    const bool ok = sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK;
    if (!ok) ADD_FAILURE() << sql << ": " << (err ? err : "");
    sqlite3_free(err);
    return ok;
  }
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

void add_reader(const std::filesystem::path& dir) {
  add_user(dir, "Reader", {"DIRECTORY"}, "reader-password");
}

TEST(LoginTest, SysopGetsOperatorTopMenuAndConsoleNamesUserAndAddress) {
  Server server;
  Client c(server.port());
  c.expect(text(HostText::name_prompt));
  c.send_line("Sysop");
  c.expect(text(HostText::password_prompt));
  c.send_line(server.sysop_password());
  const std::string first = c.expect(msg(11));
  EXPECT_NE(first.find("Terminal: dumb, 80 x 24, no colour, UTF-8."), std::string::npos) << first;
  EXPECT_EQ(count(first, msg(8)), 1);  // the top menu
  EXPECT_EQ(count(first, msg(9)), 1);  // with the operator's part
  EXPECT_TRUE(server.wait_console("login \"Sysop\" from 127.0.0.1 over telnet (terminal dumb, 80x24)"));
  for (const std::string& line : server.console()) {
    EXPECT_EQ(line.find(server.sysop_password()), std::string::npos) << line;
  }
}

TEST(LoginTest, PasswordIsNotEchoedButTheNameIs) {
  Server server;
  Client c(server.port());
  c.expect(text(HostText::name_prompt));
  c.send_line("Sysop");
  const std::string echoed = c.expect(text(HostText::password_prompt));
  EXPECT_NE(echoed.find("Sysop\r\n"), std::string::npos) << echoed;
  c.send_line(server.sysop_password());
  const std::string after = c.expect(msg(11));
  EXPECT_EQ(after.find(server.sysop_password()), std::string::npos) << after;
  EXPECT_EQ(after.rfind("\r\n", 0), 0u) << "only the line end is echoed: " << after;
}

// A wrong password and an unknown name get the same answer, and the console names only the
// address: neither the name tried nor the password.
TEST(LoginTest, WrongPasswordAndUnknownNameAnswerAlike) {
  Server server;
  Client c(server.port());
  c.expect(text(HostText::name_prompt));
  c.send_line("Sysop");
  c.expect(text(HostText::password_prompt));
  c.send_line("not-the-password");
  const std::string wrong = c.expect(text(HostText::name_prompt));
  c.send_line("Nobody-Here");
  c.expect(text(HostText::password_prompt));
  c.send_line("whatever-secret");
  const std::string unknown = c.expect(text(HostText::name_prompt));
  EXPECT_EQ(count(wrong, text(HostText::login_incorrect)), 1) << wrong;
  EXPECT_EQ(wrong.substr(wrong.find(text(HostText::login_incorrect))),
            unknown.substr(unknown.find(text(HostText::login_incorrect))));
  EXPECT_TRUE(server.wait_console("failed login from 127.0.0.1", 2));
  for (const std::string& line : server.console()) {
    for (const char* secret : {"not-the-password", "whatever-secret", "Nobody-Here"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // Still at the name prompt: the right password works after failures.
  c.send_line("sysop");  // names are found ignoring case
  c.expect(text(HostText::password_prompt));
  c.send_line(server.sysop_password());
  c.expect(msg(11));
  EXPECT_TRUE(server.wait_console("login \"Sysop\" from 127.0.0.1"));
}

TEST(LoginTest, ThreeBadPasswordsHangUp) {
  Server server;
  Client c(server.port());
  for (int i = 0; i < 3; ++i) {
    c.expect(text(HostText::name_prompt));
    c.send_line("Sysop");
    c.expect(text(HostText::password_prompt));
    c.send_line("wrong" + std::to_string(i));
    c.expect(text(HostText::login_incorrect));
  }
  c.expect(text(HostText::too_many_failures));
  bool closed = false;
  const std::string rest = c.until_closed(kWait, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(rest.find("Name"), std::string::npos) << rest;
  EXPECT_EQ(server.console_count("failed login from 127.0.0.1"), 3);
  EXPECT_EQ(server.console_count("login \""), 0);
}

TEST(LoginTest, SignUpMakesAnAccountWithTheConfiguredKeys) {
  Server server({.config = {{"min_password_length", "10"}}});
  Client c(server.port());
  c.expect(text(HostText::name_prompt));
  c.send_line("new");
  c.expect(text(HostText::new_name));
  c.send_line("SYSOP");  // taken, ignoring case
  c.expect(text(HostText::name_taken));
  c.expect(text(HostText::new_name));
  c.send_line("Ann Example");
  c.expect(text(HostText::new_password));
  c.send_line("short");  // under the minimum: refused, asked again
  c.expect(text(HostText::new_password));
  c.send_line("long enough secret");
  c.expect(text(HostText::new_again));
  c.send_line("another long secret");
  c.expect(text(HostText::mismatch));
  c.expect(text(HostText::new_password));
  c.send_line("long enough secret");
  c.expect(text(HostText::new_again));
  c.send_line("long enough secret");
  c.expect(text(HostText::account_made));
  // New users hold DIRECTORY: the plain top menu, no operator part.
  const std::string first = c.expect(msg(10));
  EXPECT_EQ(count(first, msg(8)), 1);
  EXPECT_EQ(count(first, msg(9)), 0);
  EXPECT_TRUE(server.wait_console("sign-up \"Ann Example\" from 127.0.0.1"));
  EXPECT_TRUE(server.wait_console("login \"Ann Example\" from 127.0.0.1"));
  c.send_line("x");
  c.expect(text(HostText::goodbye));
  c.until_closed();

  Client again(server.port());
  again.login("ann example", "long enough secret");
  EXPECT_TRUE(server.wait_console("login \"Ann Example\" from 127.0.0.1", 2));
  for (const std::string& line : server.console()) {
    EXPECT_EQ(line.find("long enough secret"), std::string::npos) << line;
  }
}

// A sign-up refuses a name that passes for a taken one (a Cyrillic у; a zero-width space or
// a right-to-left override, named in a line that shows them escaped) and keeps a name typed
// decomposed composed, so the same keys log in again.
TEST(LoginTest, SignUpRefusesLookAlikesAndComposesTheName) {
  Server server;
  Client c(server.port());
  c.expect(text(HostText::name_prompt));
  c.send_line("new");
  c.expect(text(HostText::new_name));
  c.send_line("S\xd1\x83sop");
  c.expect(text(HostText::name_taken));
  c.expect(text(HostText::new_name));
  c.send_line("Sy\xe2\x80\x8bsop");
  c.expect("\"Sy\\u{200B}sop\": a name may not hold U+200B ZERO WIDTH SPACE");
  c.expect(text(HostText::new_name));
  c.send_line("\xe2\x80\xaeposyS");
  c.expect("\"\\u{202E}posyS\": a name may not hold U+202E RIGHT-TO-LEFT OVERRIDE");
  c.expect(text(HostText::new_name));
  c.send_line("E\xcc\x81mile");
  finish_sign_up(c, "long enough secret");
  EXPECT_TRUE(server.wait_console("sign-up \"\xc3\x89mile\" from 127.0.0.1"));
  c.send_line("x");
  c.until_closed();

  Client again(server.port());
  again.login("E\xcc\x81mile", "long enough secret");
  EXPECT_TRUE(server.wait_console("login \"\xc3\x89mile\" from 127.0.0.1"));
}

// Colour is chosen per session from the terminal type the client reported.
TEST(LoginTest, ColourFollowsTheTerminalType) {
  struct Row {
    const char* terminal;
    const char* line;  // shown before the directory
    bool colour;
  };
  const Row rows[] = {
      {"xterm-256color", "Terminal: xterm-256color, 80 x 24, colour, UTF-8.", true},
      {"dumb", "Terminal: dumb, 80 x 24, no colour, UTF-8.", false},
      {"", "Terminal: unknown, 80 x 24, no colour, UTF-8.", false},  // TTYPE refused
  };
  Server server;
  for (const Row& r : rows) {
    Client c(server.port(), {.terminal = r.terminal});
    c.expect(text(HostText::name_prompt));
    c.send_line("Sysop");
    c.expect(text(HostText::password_prompt));
    c.send_line(server.sysop_password());
    const std::string menu = c.expect(msg(11));
    EXPECT_NE(menu.find(r.line), std::string::npos) << r.terminal << ": " << menu;
    EXPECT_EQ(menu.find("\x1b[") != std::string::npos, r.colour) << r.terminal << ": " << menu;
  }
}

// "x" ends the visit; what was typed behind it is never executed.
TEST(LoginTest, LinesTypedAfterLeavingAreNeverExecuted) {
  Server server;
  Client c(server.port());
  c.send_raw("Sysop\r\n" + server.sysop_password() + "\r\nx\r\nl\r\na\r\n");
  c.expect(text(HostText::goodbye));
  bool closed = false;
  const std::string after = c.until_closed(kWait, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(after.find('@'), std::string::npos) << after;
}

// The login's note waits on the lock on the hasher's thread, then is skipped: the login
// answers while the lock is held, and a user already in is served all the while.
TEST(LoginTest, LoginAnswersWhileAnotherProgramHoldsTheAccountsWriteLock) {
  Server server({.before = add_reader});
  Client served(server.port());
  served.login("Reader", "reader-password");

  AccountsWriteLock lock(server.dir());
  ASSERT_TRUE(lock.held());
  Client c(server.port());
  c.expect(text(HostText::name_prompt));
  c.send_line("Sysop");
  c.expect(text(HostText::password_prompt));
  c.send_line(server.sysop_password());
  served.send_line("s");
  served.expect(msg(39));
  c.expect(msg(11));
  EXPECT_TRUE(server.wait_console("login \"Sysop\" from 127.0.0.1"));
  EXPECT_TRUE(server.wait_console("the login of \"Sysop\" was not noted"));
  served.send_line("");
  served.expect(msg(10));
  ASSERT_TRUE(lock.held());
  lock.release();

  // Once the lock is gone, logins are noted again.
  Client later(server.port());
  later.login("Sysop", server.sysop_password());
  EXPECT_TRUE(server.wait_console("login \"Sysop\" from 127.0.0.1", 2));
  EXPECT_EQ(server.console_count("was not noted"), 1);
}

// A sign-up the locked database cannot take is refused in a line, and leaves nothing: the
// same name is free once the lock is gone.
TEST(LoginTest, SignUpRefusedWhileAnotherProgramHoldsTheAccountsWriteLock) {
  Server server;
  auto sign_up = [&](Client& c) {
    c.expect(text(HostText::name_prompt));
    c.send_line("new");
    c.expect(text(HostText::new_name));
    c.send_line("Ann Example");
    c.expect(text(HostText::new_password));
    c.send_line("long enough secret");
    c.expect(text(HostText::new_again));
    c.send_line("long enough secret");
  };
  Client c(server.port());
  {
    AccountsWriteLock lock(server.dir());
    ASSERT_TRUE(lock.held());
    sign_up(c);
    c.expect(text(HostText::account_failed));
    EXPECT_TRUE(server.wait_console("sign-up failed from 127.0.0.1"));
    ASSERT_TRUE(lock.held());
  }
  EXPECT_EQ(server.console_count("busy, another program is writing it"), 1);
  EXPECT_EQ(server.console_count("sign-up \""), 0);
  sign_up(c);  // back at the name prompt
  c.expect(text(HostText::account_made));
  c.expect(msg(10));
  EXPECT_TRUE(server.wait_console("sign-up \"Ann Example\" from 127.0.0.1"));
}

TEST(LoginTest, SignUpSwitchedOffRefusesNew) {
  Server server({.config = {{"signup", "false"}}});
  Client c(server.port());
  c.expect(text(HostText::name_prompt_no_signup));
  c.send_line("NEW");
  c.expect(text(HostText::signup_closed));
  c.expect(text(HostText::name_prompt_no_signup));
  c.send_line("Sysop");
  c.expect(text(HostText::password_prompt));
  c.send_line(server.sysop_password());
  c.expect(msg(11));
  EXPECT_EQ(server.console_count("sign-up"), 0);
}

// From the new-name prompt over either transport: a name and the same password twice.
template <class C>
void sign_up_as(C& c, std::string_view name) {
  c.send_line(name);
  c.expect(text(HostText::new_password));
  c.send_line("long enough secret");
  c.expect(text(HostText::new_again));
  c.send_line("long enough secret");
}

// Accounts made from one address are limited per hour over every transport alike. Sign-ups
// begun at once count as their hashes are queued, so the one past the limit is refused then;
// once the limit is reached, "NEW" is refused at once, and the caller may still log in.
TEST(LoginTest, SignUpsFromOneAddressAreLimitedPerHourOverEveryTransport) {
  Server server({.config = {{"signups_per_address_per_hour", "2"}}});
  Client ann(server.port());
  Client cy(server.port());
  for (Client* c : {&ann, &cy}) {
    c->expect(text(HostText::name_prompt));
    c->send_line("NEW");
    c->expect(text(HostText::new_name));
  }
  SshClient bob(server.ssh_port(), {.user = "new", .password = "anything"});
  ASSERT_TRUE(bob.has_shell()) << bob.error();
  bob.expect(text(HostText::new_name));

  sign_up_as(ann, "Ann Example");
  ann.expect(text(HostText::account_made));
  sign_up_as(bob, "Bob Example");
  bob.expect(text(HostText::account_made));
  sign_up_as(cy, "Cy Example");
  cy.expect(text(HostText::signup_limit));
  cy.expect(text(HostText::name_prompt));
  EXPECT_TRUE(server.wait_console("sign-up \"Bob Example\" from 127.0.0.1 over ssh"));

  Client late(server.port());
  late.expect(text(HostText::name_prompt));
  late.send_line("new");
  late.expect(text(HostText::signup_limit));
  late.send_line("Sysop");
  late.expect(text(HostText::password_prompt));
  late.send_line(server.sysop_password());
  late.expect(msg(11));
  SshClient late_ssh(server.ssh_port(), {.user = "NEW", .password = "anything"});
  ASSERT_TRUE(late_ssh.has_shell()) << late_ssh.error();
  late_ssh.expect(text(HostText::signup_limit));
  bool closed = false;
  late_ssh.until_closed(kWait, &closed);
  EXPECT_TRUE(closed);

  EXPECT_TRUE(server.wait_console(
      "refused sign-up from 127.0.0.1 over telnet (2 an hour from the address)", 2));
  EXPECT_TRUE(server.wait_console(
      "refused sign-up from 127.0.0.1 over ssh (2 an hour from the address)"));
  EXPECT_EQ(server.console_count("sign-up \""), 2);
  EXPECT_EQ(server.console_count("Cy Example"), 0);
}

// The host's own texts come from DIR/host.msg, which the operator may edit.
TEST(LoginTest, TheDirectorysHostTextsAreSpoken) {
  Server server({.before = [](const std::filesystem::path& dir) {
    std::ifstream in(dir / "host.msg", std::ios::binary);
    std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = src.find("29 GOODBYE {\nGoodbye.\n}");
    ASSERT_NE(at, std::string::npos);
    src.replace(at, 24, "29 GOODBYE {\nAuf Wiedersehen.\n}");
    std::ofstream(dir / "host.msg", std::ios::binary) << src;
  }});
  Client c(server.port());
  c.login("Sysop", server.sysop_password());
  c.send_line("x");
  c.expect("Auf Wiedersehen.");
}

}  // namespace
}  // namespace qorzl::nettest
