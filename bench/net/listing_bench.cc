// A listing of 100,000 entries against a real `qorzl serve` on loopback: the lister alone,
// then beside 20 callers who type a menu command again and again, each waiting for its
// answer; with the round trips of those 20 before the listing and during it (median and 99th
// percentile). All in one run, against one server. Run by hand: qorzl_listing_bench [runs]
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/quantile.h"
#include "tests/net/harness.h"

namespace qorzl::nettest {
namespace {

using Clock = std::chrono::steady_clock;
// Times one long listing with and without other traffic on the same server. run() logs every
// client in once and keeps them connected. Each round then times list_all() alone, samples the
// busy callers through Busy::run_while() over a quiet pause, and samples them again around a
// second list_all(). of() reduces the samples of a window to percentiles, and the medians over the
// rounds are printed last. Each step relies on the lister being at the category prompt and the
// busy callers at the top menu, and leaves them there.
constexpr int kEntries = 100000;
constexpr int kBusy = 20;

void directory(const std::filesystem::path& dir) {
  {
    // The inner block ends the Fixture's life before the accounts are added.
    Fixture f(dir);
    f.category("Huge");
    for (int i = 0; i < kEntries; ++i) {
      f.entry("Huge", "Entry " + padded(i, 6) + " of the long list", "555-" + padded(i, 6),
              "a note of some length");
    }
  }
  add_user(dir, "Lister", {"DIRECTORY"}, "lister-password");
  for (int i = 0; i < kBusy; ++i) add_user(dir, "Busy" + std::to_string(i), {"DIRECTORY"}, "busy-password");
}

// The whole listing, from "l" to its closing message; seconds.
double list_all(LineClient& c) {
  const std::string end = msg(49);
  const auto start = Clock::now();
  // Text from before this command may hold an earlier listing's closing message, so the search
  // starts after it.
  const std::size_t from = c.text().size();
  c.send_line("l");
  std::size_t look = from;
  while (c.text().find(end, look) == std::string::npos) {
    // Goes on near the end of what was searched, since scanning a listing this long from its start
    // after each read would cost quadratic time. Stepping back by the marker's length finds one
    // split between two reads: with a 10-byte marker and 5000 bytes read, the next search starts
    // at 4990.
    look = std::max(look, c.text().size() > end.size() ? c.text().size() - end.size() : 0);
    // A closed connection will never bring the marker, so the loop would not end.
    if (c.closed()) std::abort();
    c.poll(std::chrono::milliseconds(1000));
  }
  // The clock stops at the closing message; the wait for the prompt below is not counted, but it
  // leaves the lister ready for the next "l".
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  c.expect(msg(41));  // the category prompt after it
  return s;
}

// n is printed beside the percentiles because a p99 of few samples says little: of 200 round
// trips, about two lie above it.
struct Percentiles {
  double median_ms = 0;
  double p99_ms = 0;
  std::size_t n = 0;
};

Percentiles of(std::vector<double> v) {
  return {bench::quantile(v, 0.5), bench::quantile(v, 0.99), v.size()};
}

// Busy callers typing "?" at the top menu while `running` holds; their round trips in ms.
class Busy {
 public:
  // Keeps a reference, so the vector must outlive this object and must not change while
  // run_while() is running.
  explicit Busy(std::vector<std::unique_ptr<Client>>& clients) : clients_(clients) {}
  // Starts one thread per client, runs meanwhile on the calling thread, then stops the threads and
  // pools their samples. How long meanwhile takes sets the length of the window.
  std::vector<double> run_while(const std::function<void()>& meanwhile) {
    std::atomic<bool> running{true};
    // Each thread appends to its own vector, so no lock is needed; the outer one gets its full
    // size before any thread starts and never moves.
    std::vector<std::vector<double>> each(clients_.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      threads.emplace_back([&, i] {
        // The flag is read between round trips, so a caller finishes the one it is in, and its
        // last sample may end after meanwhile has returned. A caller whose connection closed just
        // stops adding samples.
        while (running && !clients_[i]->closed()) {
          const auto t = Clock::now();
          say(*clients_[i], "?", 10);
          each[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        }
      });
    }
    meanwhile();
    // Must come before the joins, which would otherwise wait for threads that never stop.
    running = false;
    for (std::thread& t : threads) t.join();
    std::vector<double> all;
    for (const auto& v : each) all.insert(all.end(), v.begin(), v.end());
    return all;
  }

 private:
  std::vector<std::unique_ptr<Client>>& clients_;
};

int run(int runs) {
  // The lister and the busy callers make 21 connections from one loopback address, within both
  // limits of 64.
  Server server({.config = {{"connections_per_address", "64"}, {"max_users", "64"}},
                 .before = directory});
  Client lister(server.port());
  lister.login("Lister", "lister-password");
  // Opens the category once; the listings in the rounds all start from its prompt.
  say(lister, "s", 39);
  say(lister, "Huge", 41);
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < kBusy; ++i) {
    busy.push_back(std::make_unique<Client>(server.port()));
    busy.back()->login("Busy" + std::to_string(i), "busy-password");
  }
  Busy callers(busy);
  const unsigned cores = std::thread::hardware_concurrency();
  std::printf("listing of %d entries, %d busy callers, %u cores seen, %d runs (medians)\n",
              kEntries, kBusy, cores, runs);
  std::vector<double> alone, beside, quiet_med, quiet_p99, busy_med, busy_p99;
  for (int r = 0; r < runs; ++r) {
    alone.push_back(list_all(lister));
    const Percentiles quiet = of(callers.run_while(
        [] { std::this_thread::sleep_for(std::chrono::seconds(2)); }));  // as long as a listing
    double s = 0;
    // run_while() calls the lambda on this thread and returns after it, so s is set without a race
    // before it is read.
    const Percentiles during = of(callers.run_while([&] { s = list_all(lister); }));
    beside.push_back(s);
    quiet_med.push_back(quiet.median_ms);
    quiet_p99.push_back(quiet.p99_ms);
    busy_med.push_back(during.median_ms);
    busy_p99.push_back(during.p99_ms);
    std::printf("run %d: alone %.2f s, beside %d busy %.2f s; busy callers' round trip "
                "without a listing %.3f / %.3f ms (median / p99, %zu), during it %.3f / %.3f ms "
                "(%zu)\n",
                r + 1, alone.back(), kBusy, s, quiet.median_ms, quiet.p99_ms, quiet.n,
                during.median_ms, during.p99_ms, during.n);
  }
  const auto median = [](const std::vector<double>& v) { return bench::quantile_of(v, 0.5); };
  // The time per entry is the median in µs over kEntries: 2 s would be 20 µs. The last figure
  // divides the p99 during a listing by the p99 without, so 3 ms against 2 ms prints 1.50x.
  std::printf("median: alone %.2f s (%.1f us an entry), beside %d busy %.2f s; busy p99 "
              "%.3f ms without, %.3f ms during (%.2fx)\n",
              median(alone), median(alone) * 1e6 / kEntries, kBusy, median(beside),
              median(quiet_p99), median(busy_p99), median(busy_p99) / median(quiet_p99));
  // A caller who was dropped stops sampling without a word, so the server's own lines about it are
  // shown beside the figures.
  for (const std::string& line : server.console()) {
    if (line.find("hang-up") != std::string::npos || line.find("logoff") != std::string::npos) {
      std::printf("server: %s\n", line.c_str());
    }
  }
  // No gtest test runs here, but failed checks recorded along the way still become the exit
  // status.
  return ::testing::Test::HasFailure() ? 1 : 0;
}

}  // namespace
}  // namespace qorzl::nettest

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and the floor of 1 means the medians have at least
  // one round to work on.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  return qorzl::nettest::run(runs);
}
