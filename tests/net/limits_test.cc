// The limits from qorzl.conf over telnet: users at once, connections per address, and the
// idle time-outs before and after login (minutes shortened for the test), which only keys
// a person pressed put off.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/net/harness.h"

namespace qorzl::nettest {
namespace {


// Bytes a client may send that are no key: a NUL, control bytes, an arrow key, a bare ESC and
// a telnet NOP.
const std::string kNoKeys = std::string("\0\x01\x1b[A\x1b", 6) + "\xff\xf1";

// Sends kNoKeys about once a second until the server closes the connection; false when it
// has not within kWait.
bool nudge_until_closed(Client& c) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  bool closed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    c.until_closed(1s, &closed);
    if (closed) return true;
    c.send_raw(kNoKeys);
  }
  return false;
}

struct LimitCase {
  const char* setting;
  std::string refusal;
  const char* console;
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.setting; }
};

class LimitTest : public ::testing::TestWithParam<LimitCase> {};

// Two connections are allowed; the third is told why and closed; once one of the two is
// gone, a new connection is admitted again.
TEST_P(LimitTest, OneTooManyIsToldAndClosed) {
  const LimitCase& lc = GetParam();
  Server server({.config = {{lc.setting, "2"}}});
  auto first = std::make_unique<Client>(server.port());
  Client second(server.port());
  first->expect(text(HostText::name_prompt));
  second.expect(text(HostText::name_prompt));

  Client third(server.port());
  third.expect(lc.refusal);
  bool closed = false;
  const std::string rest = third.until_closed(kWait, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(rest.find("Name"), std::string::npos) << rest;
  EXPECT_TRUE(server.wait_console(lc.console));

  first.reset();
  ASSERT_TRUE(server.wait_console("hang-up from 127.0.0.1"));
  Client fourth(server.port());
  fourth.expect(text(HostText::name_prompt));
  fourth.send_line("Sysop");
  fourth.expect(text(HostText::password_prompt));
  fourth.send_line(server.sysop_password());
  fourth.expect(msg(11));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LimitTest,
    ::testing::Values(LimitCase{"max_users", text(HostText::full),
                                "refused 127.0.0.1 over telnet (the directory is full)"},
                      LimitCase{"connections_per_address", text(HostText::too_many_from_address),
                                "refused 127.0.0.1 over telnet (too many connections from the address)"}),
    [](const auto& info) { return std::string(info.param.setting); });

TEST(IdleTest, SilentConnectionAtTheNamePromptIsWarnedThenClosed) {
  // The login's own time (2 minutes by default) would end the same wait at the same moment.
  Server server({.config = {{"idle_minutes_before_login", "2"}, {"login_minutes", "60"}},
                 .minute_seconds = 2});
  Client c(server.port());
  c.expect(text(HostText::name_prompt));
  c.expect(text(HostText::idle_warning));
  c.expect(text(HostText::idle_goodbye));
  bool closed = false;
  c.until_closed(kWait, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(server.wait_console("hang-up from 127.0.0.1 (idle at the login)"));
}

TEST(IdleTest, IdleUserIsWarnedThenLoggedOff) {
  Server server({.config = {{"idle_minutes_before_login", "60"},
                            {"idle_minutes_after_login", "2"}},
                 .minute_seconds = 1});
  Client c(server.port());
  c.login("Sysop", server.sysop_password());
  const std::string warned = c.expect(text(HostText::idle_warning));
  EXPECT_EQ(count(warned, text(HostText::idle_goodbye)), 0);
  c.expect(text(HostText::idle_goodbye));
  bool closed = false;
  c.until_closed(kWait, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(server.wait_console("logoff \"Sysop\" from 127.0.0.1 (idle)"));
}

struct NoKeysCase {
  const char* name;
  bool log_in;
  const char* console;
  friend void PrintTo(const NoKeysCase& c, std::ostream* os) { *os << c.name; }
};

class NoKeysTest : public ::testing::TestWithParam<NoKeysCase> {};

// A client that keeps sending bytes the line editor drops is idle all the same.
TEST_P(NoKeysTest, BytesThatAreNoKeysDoNotPutTheIdleLimitOff) {
  const NoKeysCase& nc = GetParam();
  Server server({.config = {{"idle_minutes_before_login", "2"},
                            {"idle_minutes_after_login", "2"},
                            {"login_minutes", "60"}},
                 .minute_seconds = 2});
  Client c(server.port());
  if (nc.log_in) {
    c.login("Sysop", server.sysop_password());
  } else {
    c.expect(text(HostText::name_prompt));
  }
  EXPECT_TRUE(nudge_until_closed(c));
  EXPECT_NE(c.text().find(text(HostText::idle_goodbye)), std::string::npos) << c.text();
  EXPECT_TRUE(server.wait_console(nc.console));
}

INSTANTIATE_TEST_SUITE_P(
    Idle, NoKeysTest,
    ::testing::Values(NoKeysCase{"AtTheNamePrompt", false, "hang-up from 127.0.0.1 (idle at the login)"},
                      NoKeysCase{"InTheDirectory", true, "logoff \"Sysop\" from 127.0.0.1 (idle)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorzl::nettest
