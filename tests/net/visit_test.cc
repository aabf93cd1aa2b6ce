// Whole visits over telnet: a sysop builds a category and entries through the dialogues and
// walks through them; two and then fifty users interleaved; lines typed ahead in one burst.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/net/harness.h"

namespace qorzl::nettest {
namespace {



TEST(VisitTest, SysopBuildsACategoryAndWalksThroughIt) {
  Server server;
  Client c(server.port());
  c.login("Sysop", server.sysop_password());

  say(c, "a", 17);
  say(c, "plumbers and pipes", 18);
  say(c, "directory", 19);
  say(c, "DIRECTORY", 20);
  say(c, "dirop", 21);
  say(c, "pat moderator", 22);
  say(c, "yes", 23);
  const std::string confirm = say(c, "yes", 24);  // the summary of message 23, then saved
  EXPECT_NE(confirm.find("Plumbers And Pipes"), std::string::npos) << confirm;  // makhdl
  c.expect(msg(11));

  const std::string cats = say(c, "l", 11);
  EXPECT_EQ(count(cats, msg(14)), 1);
  EXPECT_EQ(count(cats, msg(15)), 1);
  EXPECT_NE(cats.find("Plumbers And Pipes"), std::string::npos) << cats;
  EXPECT_EQ(count(cats, msg(16)), 1);

  say(c, "s", 39);
  const std::string menu = say(c, "1", 42);  // by number: a pick walk
  EXPECT_EQ(count(menu, msg(40)), 1) << menu;
  EXPECT_NE(menu.find("Pat Moderator"), std::string::npos) << menu;

  for (const char* title : {"Joe's Pipes", "Drain Masters"}) {
    // Added; more lines offered.
    EXPECT_NE(add_entry(c, title, "555-0100", "24 hours").find(msg(56)), std::string::npos);
  }

  const std::string list = say(c, "l", 42);
  EXPECT_EQ(count(list, msg(45)), 1) << list;
  EXPECT_EQ(count(list, msg(47)), 2) << list;
  EXPECT_EQ(count(list, msg(49)), 1) << list;
  EXPECT_LT(list.find("Joe's Pipes"), list.find("Drain Masters")) << "in the order added";

  EXPECT_TRUE(leave(c));
  EXPECT_TRUE(server.wait_console("logoff \"Sysop\" from 127.0.0.1"));

  const Contents files = read_contents(server.dir());
  EXPECT_EQ(files.categories, std::vector<std::string>{"Plumbers And Pipes"});
  EXPECT_EQ(files.entries_per_category.at("Plumbers And Pipes"), 2);
}

// A user without the directory's key is refused with message 7 and closed.
TEST(VisitTest, UserWithoutTheKeyIsRefusedAndClosed) {
  Server server({.before = [](const auto& dir) { add_user(dir, "Outsider", {}, "outsider-pw"); }});
  Client c(server.port());
  c.expect(text(HostText::name_prompt));
  c.send_line("Outsider");
  c.expect(text(HostText::password_prompt));
  c.send_line("outsider-pw");
  c.expect(msg(7));
  c.expect(text(HostText::goodbye));
  bool closed = false;
  c.until_closed(kWait, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(server.wait_console("logoff \"Outsider\" from 127.0.0.1"));
}

void two_categories(const std::filesystem::path& dir) {
  Fixture f(dir);
  f.category("Alpha");
  f.category("Beta");
  for (int i = 0; i < 20; ++i) {
    f.entry("Alpha", "Alpha entry " + std::to_string(i), "555-" + std::to_string(1000 + i), "a");
    f.entry("Beta", "Beta entry " + std::to_string(i), "555-" + std::to_string(2000 + i), "b");
  }
  add_user(dir, "Reader", {"DIRECTORY"}, "reader-password");
}

TEST(VisitTest, TwoUsersInterleavedEachSeeOnlyTheirOwn) {
  Server server({.before = two_categories});
  Client a(server.port()), b(server.port());
  a.login("Reader", "reader-password");
  b.login("Sysop", server.sysop_password());
  a.send_line("s");
  b.send_line("s");
  a.expect(msg(39));
  b.expect(msg(39));
  a.send_line("alpha");
  b.send_line("beta");
  a.expect(msg(41));  // a reader's category prompt
  b.expect(msg(42));  // a moderator's
  a.send_line("l");
  b.send_line("l");
  const std::string la = a.expect(msg(41)), lb = b.expect(msg(42));
  EXPECT_EQ(count(la, msg(47)), 20);
  EXPECT_EQ(count(lb, msg(47)), 20);
  EXPECT_EQ(count(la, "Beta entry"), 0) << la;
  EXPECT_EQ(count(lb, "Alpha entry"), 0) << lb;
  EXPECT_EQ(count(la, "Alpha entry"), 20);
}

TEST(VisitTest, FiftyUsersInterleaved) {
  constexpr int kUsers = 50;
  Server server({.config = {{"max_users", "60"}, {"connections_per_address", "60"}},
                 .before = two_categories});
  std::vector<std::unique_ptr<Client>> users;
  for (int i = 0; i < kUsers; ++i) users.push_back(std::make_unique<Client>(server.port()));
  // Everyone types at once; the hasher checks the passwords one after another.
  for (auto& u : users) u->expect(text(HostText::name_prompt));
  for (auto& u : users) u->send_line("Reader");
  for (auto& u : users) u->expect(text(HostText::password_prompt));
  for (auto& u : users) u->send_line("reader-password");
  for (auto& u : users) u->expect(msg(10));
  for (int i = 0; i < kUsers; ++i) users[i]->send_line("s");
  for (auto& u : users) u->expect(msg(39));
  for (int i = 0; i < kUsers; ++i) users[i]->send_line(i % 2 ? "alpha" : "beta");
  for (auto& u : users) u->expect(msg(41));
  for (auto& u : users) u->send_line("l");
  for (int i = 0; i < kUsers; ++i) {
    const std::string list = users[i]->expect(msg(49));
    EXPECT_EQ(count(list, msg(47)), 20) << "user " << i;
    EXPECT_EQ(count(list, i % 2 ? "Beta entry" : "Alpha entry"), 0) << "user " << i;
  }
  EXPECT_EQ(server.console_count("login \"Reader\""), kUsers);
}

// Everything typed in one burst, before the first prompt: the password behind the name is
// never echoed, and every line is handled in order, each at the prompt the line before left.
TEST(VisitTest, TypedAheadLinesRunInOrder) {
  Server server({.before = two_categories});
  Client c(server.port());
  c.send_raw("Reader\r\nreader-password\r\ns\r\nalpha\r\nv\r\nAlpha entry 3\r\nx\r\nx\r\n");
  const std::string all = c.until_closed();
  EXPECT_EQ(all.find("reader-password"), std::string::npos) << all;
  std::vector<std::size_t> at;
  for (int n : {10, 39, 40, 41, 87, 88, 41, 8, 10}) {
    const std::size_t from = at.empty() ? 0 : at.back() + 1;
    at.push_back(all.find(msg(n), from));
    ASSERT_NE(at.back(), std::string::npos) << "message " << n << " after " << from << ":\n"
                                            << all.substr(from);
  }
  EXPECT_NE(all.find("555-1003"), std::string::npos) << all;  // the entry viewed
  EXPECT_NE(all.find(text(HostText::goodbye)), std::string::npos);
  EXPECT_TRUE(server.wait_console("logoff \"Reader\" from 127.0.0.1"));
}

}  // namespace
}  // namespace qorzl::nettest
