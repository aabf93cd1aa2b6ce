// Status walks over the network: a reader who stops reading during a 10,000-entry listing,
// a hang-up in the middle of a category's deletion, and SIGTERM while walks run.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "tests/net/harness.h"

namespace qorzl::nettest {
namespace {



// Lines as long as the fields allow, so an unbounded host would hold about a megabyte.
void huge_and_small(const std::filesystem::path& dir) {
  Fixture f(dir);
  f.category("Huge");
  f.category("Small");
  for (int i = 0; i < 10000; ++i) {
    f.entry("Huge", "Entry number " + padded(i) + " of the long list", "555-" + padded(i),
            "a note that fills its whole field");
  }
  for (int i = 0; i < 5; ++i) f.entry("Small", "Small " + padded(i), "555-0000", "s");
  add_user(dir, "Reader", {"DIRECTORY"}, "reader-password");
}

TEST(WalksTest, ReaderWhoStopsReadingCostsABoundedAmountAndOthersGoOn) {
  Server server({.before = huge_and_small, .measures_memory = true});
  Client stalled(server.port(), {.receive_buffer = 4096});
  Client other(server.port());
  stalled.login("Reader", "reader-password");
  other.login("Sysop", server.sysop_password());
  stalled.send_line("s");
  stalled.expect(msg(39));
  stalled.send_line("huge");
  stalled.expect(msg(41));
  other.send_line("s");
  other.expect(msg(39));
  other.send_line("huge");
  other.expect(msg(42));
  // A full listing first, so the files' page cache is as warm before as after.
  other.send_line("l");
  EXPECT_EQ(count(other.expect(msg(49)), msg(47)), 10000);
  other.expect(msg(42));
  const long before = server.rss_kib();

  stalled.send_line("l");  // ... and reads nothing from now on
  // Another whole listing: as many rounds as the stalled walk would need to run to its end.
  other.send_line("l");
  EXPECT_EQ(count(other.expect(msg(49)), msg(47)), 10000);
  other.expect(msg(42));
  for (int i = 0; i < 10; ++i) {
    other.send_line("?");
    other.expect(msg(42));
  }
  const long during = server.rss_kib();
  std::printf("server VmRSS: %ld KiB before the stalled listing, %ld KiB with it stalled "
              "(+%ld KiB)\n", before, during, during - before);
  RecordProperty("rss_growth_kib", std::to_string(during - before));
  EXPECT_LT(during - before, 512) << "an unbounded host would hold about 900 KiB of output";

  // Nothing was lost: reading again, the stalled user gets the whole listing.
  const std::string all = stalled.expect(msg(49));
  EXPECT_EQ(count(all, msg(47)), 10000);
  EXPECT_NE(all.find("Entry number 09999 of the long"), std::string::npos);
  stalled.expect(msg(41));
}

void doomed_and_kept(const std::filesystem::path& dir) {
  Fixture f(dir);
  f.category("Doomed");
  f.category("Kept");
  f.category("Big");
  for (int i = 0; i < 3000; ++i) {
    const std::string title = "Doomed " + padded(i);
    f.entry("Doomed", title, "555-1111", "d");
    if (i % 10 == 0) f.lines("Doomed", title, "more about it");
  }
  for (int i = 0; i < 5; ++i) {
    const std::string title = "Kept " + padded(i);
    f.entry("Kept", title, "555-2222", "k");
    if (i < 2) f.lines("Kept", title, "kept lines");
  }
  for (int i = 0; i < 5000; ++i) f.entry("Big", "Big " + padded(i), "555-3333", "b");
  add_user(dir, "Reader", {"DIRECTORY"}, "reader-password");
}

// The user answers "yes" and closes his side at once: the removal walk runs on after the
// hang-up, output discarded, until every entry of the category is gone.
TEST(WalksTest, HangUpDuringCategoryDeletionStillRemovesEveryEntry) {
  Server server({.before = doomed_and_kept});
  Client c(server.port());
  c.login("Sysop", server.sysop_password());
  bool closed = false;
  const std::string rest = delete_and_hang_up(c, "doomed", &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(count(rest, msg(31)), 1) << rest;  // the deletion began before the hang-up
  EXPECT_TRUE(server.wait_console(
      "hang-up \"Sysop\" from 127.0.0.1 (closed by the client); its walk runs on"));
  ASSERT_TRUE(server.wait_console("released \"Sysop\" (its walks are done)"));

  const Contents files = read_contents(server.dir());
  EXPECT_EQ(files.categories, (std::vector<std::string>{"Big", "Kept"}));
  EXPECT_EQ(files.entries_per_category.count("Doomed"), 0u);
  EXPECT_EQ(files.lines_per_category.count("Doomed"), 0u);
  EXPECT_EQ(files.entries_per_category.at("Kept"), 5);
  EXPECT_EQ(files.lines_per_category.at("Kept"), 2);
  EXPECT_EQ(server.terminate(), 0);
}

// SIGTERM while one user deletes a category and another lists a long one: every user is
// told, the walks end, the host exits 0, and the deletion is whole.
TEST(WalksTest, SigtermDuringWalksExitsCleanlyWithNothingHalfDone) {
  Server server({.before = doomed_and_kept});
  Client a(server.port()), b(server.port());
  a.login("Sysop", server.sysop_password());
  b.login("Reader", "reader-password");
  b.send_line("s");
  b.expect(msg(39));
  b.send_line("big");
  b.expect(msg(41));
  a.send_line("d");
  a.expect(msg(27));
  a.send_line("doomed");
  a.expect(msg(29));
  a.send_line("yes");
  a.expect(msg(31));
  b.send_line("l");
  b.expect(msg(45));

  std::string rest_a, rest_b;
  bool closed_a = false, closed_b = false;
  std::thread ra([&] { rest_a = a.until_closed(kWait, &closed_a); });
  std::thread rb([&] { rest_b = b.until_closed(kWait, &closed_b); });
  const int status = server.terminate();
  ra.join();
  rb.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(closed_a);
  EXPECT_TRUE(closed_b);
  for (const std::string* rest : {&rest_a, &rest_b}) {
    EXPECT_EQ(count(*rest, text(HostText::shutdown)), 1);
    EXPECT_EQ(count(*rest, text(HostText::shutdown_goodbye)), 1);
  }
  EXPECT_EQ(server.console_count("shutdown begins (SIGTERM): 2 users told"), 1);
  EXPECT_EQ(server.console_count("shutdown complete"), 1);

  const Contents files = read_contents(server.dir());
  EXPECT_EQ(files.categories, (std::vector<std::string>{"Big", "Kept"}));
  EXPECT_EQ(files.entries_per_category.count("Doomed"), 0u);
  EXPECT_EQ(files.lines_per_category.count("Doomed"), 0u);
  EXPECT_EQ(files.entries_per_category.at("Big"), 5000);
}

}  // namespace
}  // namespace qorzl::nettest
