// The hostile-input table over real sockets: byte streams no terminal sends (endless lines,
// NUL floods, bad UTF-8, escape floods, an overlong telnet subnegotiation, a websocket frame of
// a huge length, an HTTP head without end, garbage for ssh) at each stage of a visit, on every
// transport. Whatever comes, the connection is answered or closed, another user's round trips
// keep coming, and the server's memory stays bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/harness.h"
#include "tests/net/ssh_client.h"
#include "tests/net/ws_client.h"

namespace qorzl::nettest {
namespace {

constexpr std::size_t kFlood = 1024 * 1024;
// Growth of the server's resident memory, read with each flood just sent and its connection
// still open, that a bounded server stays under.
constexpr long kMemoryBoundKib = 8 * 1024;
const std::string kPassword = "caller-password";

enum class Via { telnet, web, ssh };
enum class Stage { name, password, top, category, listing, more, before };  // before: no session
enum class End { answered, closed };

const char* name(Via v) { return v == Via::telnet ? "telnet" : v == Via::web ? "web" : "ssh"; }
const char* name(Stage s) {
  static const char* names[] = {"name_prompt", "password", "top_menu", "category_prompt",
                                "listing", "more", "request"};
  return names[static_cast<int>(s)];
}

std::string repeat(std::string_view piece, std::size_t size) {
  std::string s;
  if (piece.empty()) return s;
  while (s.size() < size) s += piece;
  s.resize(size);
  return s;
}

struct Stream {
  const char* name;
  std::string bytes;  // as data (over the web and ssh, the data their frames carry)
  bool wire = false;  // the bytes go on the socket as they are, past the protocol's framing
  End end = End::answered;
};

// Streams every transport carries as data. 0xFF stays out: telnet would read it as IAC.
std::vector<Stream> data_streams() {
  return {
      {"endless_line", repeat("a", kFlood)},
      {"nul_flood", std::string(kFlood, '\0')},
      {"bad_utf8", repeat("\xc3\x28\xa0\xa1\xe2\x28\xa1\xf0\x28\x8c\xbc\xfe\xc0\x80\xed\xa0\x80", kFlood)},
      {"escape_flood", "\x1b[" + repeat("9;", kFlood)},
  };
}

std::string huge_frame() {
  std::string f = "\x82\xff\x7f\xff\xff\xff\xff\xff\xff\xff";
  f += "\x12\x34\x56\x78";
  return f + repeat("x", kFlood);
}

struct Case {
  Via via;
  Stage stage;
  Stream stream;
  std::string label() const {
    return std::string(name(via)) + "_" + name(stage) + "_" + stream.name;
  }
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.label(); }
};

std::vector<Case> table() {
  std::vector<Case> rows;
  const Stage session[] = {Stage::name, Stage::password, Stage::top, Stage::category,
                           Stage::listing, Stage::more};
  for (Via via : {Via::telnet, Via::web, Via::ssh}) {
    for (Stage stage : session) {
      // ssh asks for name and password inside its own protocol.
      if (via == Via::ssh && (stage == Stage::name || stage == Stage::password)) continue;
      for (const Stream& s : data_streams()) rows.push_back({via, stage, s});
      if (via == Via::telnet) {
        rows.push_back({via, stage, {"overlong_subnegotiation",
                                     std::string("\xff\xfa\x18\x00", 4) + repeat("x", kFlood),
                                     true, End::closed}});
      }
      if (via == Via::web) {
        rows.push_back({via, stage, {"huge_frame", huge_frame(), true, End::closed}});
      }
    }
  }
  rows.push_back({Via::web, Stage::before,
                  {"head_without_end", "GET / HTTP/1.1\r\n" + repeat("X-Pad: y\r\n", kFlood),
                   true, End::closed}});
  rows.push_back({Via::ssh, Stage::before,
                  {"banner_without_end", "SSH-2.0-" + repeat("x", kFlood), true, End::closed}});
  rows.push_back({Via::ssh, Stage::before,
                  {"garbage_after_banner",
                   "SSH-2.0-hostile\r\n" + repeat(std::string_view("\x00\x00\x10\x00\x07garbage", 12), kFlood), true,
                   End::closed}});
  return rows;
}

void long_category(const std::filesystem::path& dir) {
  add_user(dir, "Caller", {"DIRECTORY"}, kPassword);
  add_user(dir, "Pager", {"DIRECTORY"}, kPassword, host::Preferences{.paging = true});
  Fixture f(dir);
  f.category("Plumbers");
  f.entry("Plumbers", "Joe's Pipes", "555-0100", "24 hours");
  f.category("Long");
  for (int i = 0; i < 2000; ++i) {
    f.entry("Long", "Entry " + std::to_string(i), "555-" + std::to_string(1000 + i), "");
  }
}

// One server for the whole table, with the watcher: a user at a category prompt who keeps
// asking for the menu and timing each answer.
class HostileTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    server_ = new Server({.before = long_category, .measures_memory = true});
    watcher_ = new Client(server_->port());
    watcher_->login("Sysop", server_->sysop_password());
    say(*watcher_, "s", 39);
    say(*watcher_, "Plumbers", 42);
    baseline_kib_ = server_->rss_kib();
    stop_ = false;
    thread_ = new std::thread([] {
      while (!stop_) {
        const auto start = std::chrono::steady_clock::now();
        say(*watcher_, "?", 42);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start).count();
        if (ms > slowest_ms_) slowest_ms_ = ms;
        ++round_trips_;
        if (watcher_->closed()) return;
        // A person's pace, so the watcher leaves the cores to the cases.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  static void TearDownTestSuite() {
    stop_ = true;
    thread_->join();
    std::printf("hostile table: %d round trips of the other user, the slowest %ld ms; server "
                "memory %ld KiB at the start, %ld KiB at the worst (+%ld KiB)\n",
                round_trips_.load(), slowest_ms_.load(), baseline_kib_, worst_kib_,
                worst_kib_ - baseline_kib_);
    delete thread_;
    delete watcher_;
    delete server_;
  }

  // Waits until the watcher has had another answer since now.
  static void watcher_served() {
    const int seen = round_trips_;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (round_trips_ <= seen + 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(round_trips_, seen + 1) << "the other user was not answered";
  }

  static void memory_bounded(const std::string& label) {
    const long now = server_->rss_kib();
    if (now > worst_kib_) worst_kib_ = now;
    EXPECT_LT(now - baseline_kib_, kMemoryBoundKib) << "after " << label;
  }

  static Server* server_;
  static Client* watcher_;
  static std::thread* thread_;
  static std::atomic<bool> stop_;
  static std::atomic<int> round_trips_;
  static std::atomic<long> slowest_ms_;
  static long baseline_kib_;
  static long worst_kib_;
};

Server* HostileTest::server_ = nullptr;
Client* HostileTest::watcher_ = nullptr;
std::thread* HostileTest::thread_ = nullptr;
std::atomic<bool> HostileTest::stop_{false};
std::atomic<int> HostileTest::round_trips_{0};
std::atomic<long> HostileTest::slowest_ms_{0};
long HostileTest::baseline_kib_ = 0;
long HostileTest::worst_kib_ = 0;

// Brings a caller of any of the clients from the top menu to the stage. A listing is
// left running.
template <class C>
void reach(C& c, Stage stage) {
  if (stage == Stage::top) return;
  say(c, "s", 39);
  say(c, stage == Stage::category ? "Plumbers" : "Long", 41);
  if (stage == Stage::listing) {
    c.send_line("l");
    c.expect(msg(45));
  } else if (stage == Stage::more) {
    c.send_line("l");
    c.expect(text(HostText::more_prompt));
  }
}

const std::vector<std::string_view> kAnswers = {"@", "Name", "Password"};

TEST_P(HostileTest, AnsweredOrClosedWhileTheOtherUserIsServed) {
  const Case& row = GetParam();
  const Stream& s = row.stream;
  SCOPED_TRACE(row.label());
  if (row.via == Via::ssh && row.stage != Stage::before) {
    SshClient c(server_->ssh_port(), {.user = row.stage == Stage::more ? "Pager" : "Caller",
                                      .password = kPassword});
    ASSERT_TRUE(c.has_shell()) << c.error();
    c.expect(msg(10));
    reach(c, row.stage);
    for (std::size_t at = 0; at < s.bytes.size(); at += 16384) {
      c.send_raw(std::string_view(s.bytes).substr(at, 16384));
    }
    memory_bounded(row.label());
    c.until_closed(std::chrono::seconds(0));
    c.send_raw("\r");
    c.expect("@");
  } else {
    const int port = row.via == Via::ssh   ? server_->ssh_port()
                     : row.via == Via::web ? server_->web_port()
                                           : server_->port();
    // Before a session, a telnet client that sends nothing of its own carries the raw bytes.
    std::unique_ptr<LineClient> client;
    if (row.via == Via::web && row.stage != Stage::before) {
      auto ws = std::make_unique<WsClient>(port);
      ASSERT_TRUE(ws->upgraded()) << ws->refusal().status;
      client = std::move(ws);
    } else {
      client = std::make_unique<Client>(port);
    }
    LineClient& c = *client;
    if (row.stage != Stage::before) {
      c.expect(text(HostText::name_prompt));
      if (row.stage == Stage::password) {
        c.send_line("Caller");
        c.expect(text(HostText::password_prompt));
      } else if (row.stage != Stage::name) {
        c.send_line(row.stage == Stage::more ? "Pager" : "Caller");
        c.expect(text(HostText::password_prompt));
        c.send_line(kPassword);
        c.expect(msg(10));
        reach(c, row.stage);
      }
    }
    c.flood(s.bytes, kWait, !s.wire);
    memory_bounded(row.label());
    if (s.end == End::closed) {
      bool closed = false;
      c.until_closed(kWait, &closed);
      EXPECT_TRUE(closed) << "the connection was not closed";
    } else {
      std::string got;
      c.until_closed(std::chrono::seconds(0));
      c.send_line("");
      EXPECT_LT(c.expect_first(kAnswers, &got), kAnswers.size()) << "no answer after the flood";
    }
  }
  watcher_served();
}

INSTANTIATE_TEST_SUITE_P(Table, HostileTest, ::testing::ValuesIn(table()),
                         [](const auto& info) { return info.param.label(); });

}  // namespace
}  // namespace qorzl::nettest
