// The reactor over socketpairs and a fake clock: token events, posted work after I/O,
// deferred destruction, timers in order, write interest only while output is pending.
#include "server/loop/reactor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "server/loop/socket.h"

#include "tests/server/fake_clock.h"

namespace qorzl::server {
namespace {

using std::chrono::milliseconds;

// Runs one reactor by hand, a pass at a time, over real socketpairs and a fake clock that the
// tests advance. Handlers, posted work, timers and the hook write words to a shared log, so
// comparing that log with a list checks both what ran and in which order. The reactor watches one
// end of a pair, while the test writes to, reads from or closes the other. Both ends are
// non-blocking, so a loop that drains a socket ends instead of hanging.
struct Pair {
  UniqueFd ours;
  UniqueFd peer;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
    ours.reset(fds[0]);
    peer.reset(fds[1]);
  }
  void poke() { ASSERT_EQ(write(peer.get(), "x", 1), 1); }
};

class ReactorTest : public ::testing::Test {
 protected:
  Token watch(int fd, Reactor::FileHandler h) {
    Token t = 0;
    const Status s = reactor.watch(fd, std::move(h), t);
    EXPECT_TRUE(s.ok()) << s.message();
    return t;
  }
  // The zero wait makes a pass take only what is ready now. A failed ASSERT here leaves just this
  // helper, so the test goes on, marked as failed.
  void pass() { ASSERT_TRUE(reactor.run_once(milliseconds(0)).ok()); }

  FakeClock clock;
  // Built after the clock it refers to and destroyed before it. Handlers often capture a test's
  // locals by reference, so no pass may run once the test body has returned.
  Reactor reactor{clock};
  std::vector<std::string> log;
};

TEST_F(ReactorTest, EventsComeByTokenNotFd) {
  Pair a, b;
  Token ta = watch(a.ours.get(), [&](Token t, IoEvents e) {
    log.push_back("a" + std::to_string(t) + (e.readable ? "r" : "") + (e.writable ? "w" : ""));
  });
  Token tb = watch(b.ours.get(), [&](Token, IoEvents) { log.push_back("b"); });
  EXPECT_NE(ta, tb);
  pass();
  EXPECT_TRUE(log.empty()) << "nothing readable, and no write interest asked";
  a.poke();
  pass();
  EXPECT_EQ(log, std::vector<std::string>{"a" + std::to_string(ta) + "r"});
}

TEST_F(ReactorTest, TokensAreNeverReusedWhenFdsAre) {
  Pair a;
  Token first = watch(a.ours.get(), [&](Token, IoEvents) { log.push_back("old"); });
  reactor.remove(first);
  // The descriptor number is the same as before, so only the token tells the two registrations
  // apart.
  Token second = watch(a.ours.get(), [&](Token, IoEvents) { log.push_back("new"); });
  EXPECT_NE(first, second);
  a.poke();
  pass();
  EXPECT_EQ(log, std::vector<std::string>{"new"});
}

TEST_F(ReactorTest, RemovedTokenDoesNotFireLaterInThePass) {
  Pair a, b;
  // Declared ahead of both handlers, which capture them by reference and read them only when they
  // fire, after both are set.
  Token ta = 0, tb = 0;
  char c;
  ta = watch(a.ours.get(), [&](Token, IoEvents) {
    ASSERT_EQ(read(a.ours.get(), &c, 1), 1);
    log.push_back("a");
    reactor.remove(tb);
  });
  tb = watch(b.ours.get(), [&](Token, IoEvents) {
    ASSERT_EQ(read(b.ours.get(), &c, 1), 1);
    log.push_back("b");
    reactor.remove(ta);
  });
  a.poke();
  b.poke();
  pass();
  ASSERT_EQ(log.size(), 1u) << "whichever fired first removed the other";
  // The removed side still has its byte unread, so a surviving registration would fire now and
  // make a second entry.
  pass();
  EXPECT_EQ(log.size(), 1u);
}

// A connection destroyed from posted work outlives every file event of the pass in which
// it ended, and its fd is closed only then.
TEST_F(ReactorTest, ConnectionsAreDestroyedFromThePostedQueue) {
  struct Connection {
    explicit Connection(std::vector<std::string>& l) : log(l) {}
    ~Connection() { log.push_back("destroyed"); }
    std::vector<std::string>& log;
    Pair pair;
    Token token = 0;
  };
  auto conn = std::make_unique<Connection>(log);
  Pair other;
  conn->token = watch(conn->pair.ours.get(), [&](Token t, IoEvents) {
    log.push_back("hang-up seen");
    // The token goes before the descriptor closes, and the destruction is posted because the other
    // handler may still run in this pass and look at conn.
    reactor.remove(t);
    reactor.post([&] { conn.reset(); });
  });
  watch(other.ours.get(), [&](Token, IoEvents) {
    log.push_back(conn ? "other: conn alive" : "other: conn gone");
  });
  conn->pair.peer.reset();  // the client hangs up
  other.poke();
  pass();
  // The two handlers may fire in either order, so only the count, the last entry and the presence
  // of the "alive" entry are fixed.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log.back(), "destroyed");
  EXPECT_NE(std::find(log.begin(), log.end(), "other: conn alive"), log.end());
  EXPECT_EQ(conn, nullptr);
}

TEST_F(ReactorTest, PostedWorkRunsAfterIo) {
  Pair a;
  watch(a.ours.get(), [&](Token, IoEvents) {
    char c;
    ASSERT_EQ(read(a.ours.get(), &c, 1), 1);
    log.push_back("io");
    reactor.post([&] { log.push_back("posted by io"); });
  });
  reactor.post([&] {
    log.push_back("posted before");
    reactor.post([&] { log.push_back("posted by posted"); });
  });
  reactor.add_timer(milliseconds(0), [&] { log.push_back("timer"); });
  a.poke();
  EXPECT_EQ(reactor.next_wait_ms(), 0) << "posted work must not wait";
  pass();
  // The work queued before the pass still comes after "io". The batch then holds two items, and
  // what the first of them posts is left for the next pass, so work that reposts itself cannot
  // hold up timers or I/O.
  EXPECT_EQ(log, (std::vector<std::string>{"io", "posted before", "posted by io", "timer"}));
  log.clear();
  pass();
  EXPECT_EQ(log, std::vector<std::string>{"posted by posted"});
}

TEST_F(ReactorTest, PollFromPostedWorkTakesTheEventsOfTheMomentOnly) {
  Pair a, gone;
  watch(a.ours.get(), [&](Token, IoEvents) {
    char c;
    ASSERT_EQ(read(a.ours.get(), &c, 1), 1);
    log.push_back("io");
    reactor.post([&] { log.push_back("posted by io"); });
  });
  Token gone_token = watch(gone.ours.get(), [&](Token, IoEvents) { log.push_back("gone"); });
  reactor.set_before_wait([&] { log.push_back("before wait"); });
  reactor.add_timer(milliseconds(0), [&] { log.push_back("timer"); });
  // A long task: a round, a poll, another round, as a batch of rounds does.
  reactor.post([&] {
    log.push_back("round");
    a.poke();
    gone.poke();
    reactor.remove(gone_token);  // removed by the first round: never fires
    ASSERT_TRUE(reactor.poll().ok());
    log.push_back("round");
    ASSERT_TRUE(reactor.poll().ok());  // nothing there: returns at once
  });
  ASSERT_TRUE(reactor.run_once(milliseconds(0)).ok());
  EXPECT_EQ(log, (std::vector<std::string>{"before wait", "round", "io", "round", "timer"}))
      << "the hook, posted work and timers wait for the pass";
  log.clear();
  // "posted by io" joined the queue while its batch was already running, so it falls to this pass,
  // after the pass's own hook call.
  pass();
  EXPECT_EQ(log, (std::vector<std::string>{"before wait", "posted by io"}));
}

TEST_F(ReactorTest, TimersFireInDeadlineOrderAndSetTheWait) {
  EXPECT_EQ(reactor.next_wait_ms(), -1);
  // The text is captured by value because the closure outlives the call that made it.
  auto note = [&](std::string s) { return [this, s] { log.push_back(s); }; };
  std::vector<std::string> tied;
  reactor.add_timer(milliseconds(30), note("30"));
  for (char c = 'a'; c <= 'l'; ++c) {  // equal deadlines, mixed with others
    tied.push_back(std::string("10") + c);
    reactor.add_timer(milliseconds(10), note(tied.back()));
    if (c == 'c') reactor.add_timer(milliseconds(20), note("20"));
  }
  TimerId dead = reactor.add_timer(milliseconds(5), note("cancelled"));
  reactor.cancel_timer(dead);
  // The cancelled 5 ms timer no longer counts, so the nearest deadline is at 10 ms.
  EXPECT_EQ(reactor.next_wait_ms(), 10);

  // Half a millisecond is left before the first deadline. Cut down to 0 it would make the loop
  // spin, so it must come out as 1.
  clock.advance(std::chrono::microseconds(9500));
  EXPECT_EQ(reactor.next_wait_ms(), 1) << "rounded up, never a busy wait";
  pass();
  EXPECT_TRUE(log.empty());

  // The time is now 15.5 ms: the 10 ms timers are due, and the one at 20 ms has 4.5 ms left,
  // reported as 5.
  clock.advance(milliseconds(6));
  pass();
  EXPECT_EQ(log, tied) << "ties fire in the order they were added";
  EXPECT_EQ(reactor.next_wait_ms(), 5);

  clock.advance(milliseconds(100));
  pass();
  tied.push_back("20");
  tied.push_back("30");
  EXPECT_EQ(log, tied);
  EXPECT_EQ(reactor.next_wait_ms(), -1);
}

TEST_F(ReactorTest, TimerCancelledByAnEarlierOneAndTimersAddedByTimers) {
  TimerId second = 0;
  reactor.add_timer(milliseconds(1), [&] {
    log.push_back("first");
    reactor.cancel_timer(second);
    // Even with no delay, a timer added while timers fire waits for the next pass, so one that
    // keeps re-adding itself cannot trap the pass.
    reactor.add_timer(milliseconds(0), [&] { log.push_back("added"); });
  });
  second = reactor.add_timer(milliseconds(2), [&] { log.push_back("second"); });
  // Both timers are now due in the same pass, so the cancel has to work on one that is already
  // due.
  clock.advance(milliseconds(5));
  pass();
  EXPECT_EQ(log, std::vector<std::string>{"first"});
  pass();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "added"}));
}

TEST_F(ReactorTest, WriteInterestOnlyWhileOutputIsPending) {
  Pair a;
  const int small = 4096;
  // Small kernel buffers keep the 1 MiB payload from fitting in one flush, which leaves output
  // pending.
  setsockopt(a.ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(a.peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  OutputBuffer out;
  int writable_events = 0;
  Token t = 0;
  t = watch(a.ours.get(), [&](Token, IoEvents e) {
    if (!e.writable) return;
    ++writable_events;
    ASSERT_TRUE(flush_output(reactor, t, a.ours.get(), out).ok());
  });
  pass();
  EXPECT_EQ(writable_events, 0) << "writable socket, but nothing to send";

  std::string payload(1 << 20, '\0');
  // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so swapped or
  // damaged stretches show up as well as a wrong length.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  out.append(payload);
  ASSERT_TRUE(flush_output(reactor, t, a.ours.get(), out).ok());
  ASSERT_FALSE(out.empty()) << "the peer buffer must fill for this test";
  EXPECT_TRUE(reactor.wants_write(t));

  std::string got;
  // Draining the peer makes room, and the pass then lets the handler flush more. The round limit
  // turns a stall into a failure instead of an endless loop.
  for (int round = 0; !out.empty() && round < 100000; ++round) {
    char buf[65536];
    for (ssize_t n; (n = read(a.peer.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
    pass();
    EXPECT_EQ(reactor.wants_write(t), !out.empty());
  }
  ASSERT_TRUE(out.empty());
  EXPECT_GT(writable_events, 0);
  EXPECT_FALSE(reactor.wants_write(t));
  const int seen = writable_events;
  pass();
  EXPECT_EQ(writable_events, seen) << "write interest must be off once all is sent";
  char buf[65536];
  // An empty output buffer means only that the kernel has taken the bytes, so the last of them are
  // still to be read here.
  for (ssize_t n; (n = read(a.peer.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  EXPECT_TRUE(got == payload) << "got " << got.size() << " of " << payload.size() << " bytes";
}

TEST_F(ReactorTest, BeforeWaitOncePerPassAndStop) {
  int hooks = 0;
  reactor.set_before_wait([&] { ++hooks; });
  pass();
  pass();
  EXPECT_EQ(hooks, 2);

  hooks = 0;
  reactor.post([&] { log.push_back("work"); });
  reactor.post([&] { reactor.stop(); });
  ASSERT_TRUE(reactor.run().ok());
  EXPECT_EQ(log, std::vector<std::string>{"work"});
  // The hook runs before the wait of the single pass, whose posted work calls stop(), and once
  // more as run() ends.
  EXPECT_EQ(hooks, 2) << "one pass, then the last flush";

  reactor.post([&] { reactor.stop(); });
  ASSERT_TRUE(reactor.run().ok()) << "run() can start again after a stop";
}

}  // namespace
}  // namespace qorzl::server
