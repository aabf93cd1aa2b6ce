// The deletion of a large category through the in-process host, as served (durable commits
// asked for): the walk alone, then again beside busy users who list and use another category,
// served in rounds of one call per user as the server serves them, with the server's group
// commit: calls held, a round's replies sent after one durable commit, the rest committed at the
// end of each batch of rounds. Prints wall time, CPU per walk cycle, commits and syncs per walk,
// and the busy users' round times (median, 99th percentile) without and with the walk. Run pinned, e.g. `taskset -c 5 build/bench/walk/qorzl_walk_bench`; count the syncs
// with `strace -c -f -e trace=fdatasync,fsync` in front.
//
//   qorzl_walk_bench [--entries N] [--busy N] [--lines] [--rounds N]
//     --entries  entries of the deleted category (default 100000)
//     --busy     busy users beside the walk (default 20)
//     --lines    every deleted entry has additional lines (default: none has)
//     --rounds   rounds of the busy users alone, for the figure before the walk (default 20000)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/quantile.h"
#include "btv/btv.h"
#include "frame/records.h"
#include "tests/kit/driver.h"

namespace qorzl::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kDoomed[] = "Doomed";
constexpr char kBusy[] = "Busy";
constexpr int kBusyEntries = 200;  // a busy user's listing: this many cycles

struct Args {
  int entries = 100000;
  int busy = 20;
  bool lines = false;
  int rounds = 20000;
};

void field(char* dst, const std::string& s, std::size_t size) {
  std::memset(dst, 0, size);
  std::strncpy(dst, s.c_str(), size - 1);
}

// Writes n entries of category cat straight into the files, in one transaction per file.
void fill(Directory& d, const char* cat, int n, bool lines) {
  btv::File* recs = d.host().file(kEntryFile.name);
  btv::File* adds = d.host().file(kAddFile.name);
  if (!recs->begin().ok() || !adds->begin().ok()) std::abort();
  char title[32];
  for (int i = 0; i < n; ++i) {
    recnfo r{};
    field(r.recnam, cat, sizeof r.recnam);
    std::snprintf(title, sizeof title, "Entry %07d", i);
    field(r.title, title, sizeof r.title);
    field(r.phone, "0123 456789", sizeof r.phone);
    field(r.notemsg, "a note", sizeof r.notemsg);
    mkdupkey(r.dupkey, r.recnam, r.title);
    if (!recs->insert(&r)) std::abort();
    if (lines) {
      addnfo a{};
      std::memcpy(a.dupkey, r.dupkey, sizeof a.dupkey);
      field(a.infol1, "line one", sizeof a.infol1);
      if (!adds->insert(&a)) std::abort();
    }
  }
  if (!recs->commit().ok() || !adds->commit().ok()) std::abort();
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// What the files asked of the disk, through the fault seam.
struct DiskCounts {
  long commits = 0;
  long syncs = 0;
};

// The server's batches: rounds back to back for at most this long, then the held calls are
// committed (server/frontend.h).
constexpr auto kBatch = std::chrono::milliseconds(2);

struct World {
  std::unique_ptr<Directory> dir;
  Person* op = nullptr;
  std::vector<Person*> busy;
  DiskCounts disk;
  Clock::time_point batch_start = Clock::now();
  // A round's end as the server's: its replies leave after the group's commit, and a batch
  // that has run its time commits what its silent calls hold.
  void end_round() {
    dir->host().release_output();
    if (Clock::now() - batch_start >= kBatch) {
      dir->host().commit_held();
      batch_start = Clock::now();
    }
  }
};

// A busy user's next command when his last is done: the category menu again, or a listing.
void keep_busy(Person& p, std::size_t* turn) {
  if (p.queued() > 0 || p.line_queued()) return;
  p.queue(++*turn % 4 == 0 ? "l" : "?");
}

// One round: a call for each user with something queued, the operator first. Returns the
// round's length in microseconds: the longest any busy user waited for his reply.
double round(World& w, std::vector<std::size_t>& turns, bool walking) {
  for (std::size_t i = 0; i < w.busy.size(); ++i) keep_busy(*w.busy[i], &turns[i]);
  auto t0 = Clock::now();
  w.dir->host().hold_calls();
  if (walking) w.op->step();
  for (Person* p : w.busy) p->step();
  w.end_round();
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  for (Person* p : w.busy) {
    p->take();
    p->take_text();
  }
  return us;
}

struct Walk {
  double wall_s = 0;
  double cpu_s = 0;
  long cycles = 0;
  DiskCounts disk;
  std::vector<double> rounds_us;
};

Walk delete_doomed(World& w, bool with_busy) {
  std::vector<std::size_t> turns(w.busy.size());
  Walk r;
  const DiskCounts d0 = w.disk;
  double c0 = cpu_seconds();
  auto t0 = Clock::now();
  w.op->type("d").type(kDoomed).type("yes");
  if (w.op->substate() != 29) {
    std::fprintf(stderr, "the walk did not start\n");
    std::exit(1);
  }
  while (w.op->substate() == 29) {
    if (with_busy) {
      r.rounds_us.push_back(round(w, turns, true));
    } else {
      w.dir->host().hold_calls();
      w.op->step();
      w.end_round();
    }
    ++r.cycles;
  }
  w.dir->host().commit_held();
  r.disk = {w.disk.commits - d0.commits, w.disk.syncs - d0.syncs};
  r.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu_s = cpu_seconds() - c0;
  w.op->take();
  for (const recnfo& e : w.dir->entries()) {
    if (std::strcmp(e.recnam, kDoomed) == 0) {
      std::fprintf(stderr, "the walk left an entry behind\n");
      std::exit(1);
    }
  }
  return r;
}

void print_walk(const char* name, const Walk& r) {
  std::printf("%-28s %8.2f s wall %8.2f s CPU %8.1f us CPU/cycle %8.1f us wall/cycle "
              "%8ld commits %8ld syncs\n",
              name, r.wall_s, r.cpu_s, r.cpu_s * 1e6 / static_cast<double>(r.cycles),
              r.wall_s * 1e6 / static_cast<double>(r.cycles), r.disk.commits, r.disk.syncs);
}

int run(const Args& a) {
  World w;
  DirectoryOptions o;  // durable commits, as the server's default
  o.files.fault = [&w](std::string_view, std::string_view op) {
    if (op == "commit") ++w.disk.commits;
    if (op == "sync") ++w.disk.syncs;
    return Status::Ok();
  };
  w.dir = std::make_unique<Directory>(o);
  Directory& d = *w.dir;
  d.put_category(kBusy, "DIRECTORY", "DIRECTORY", "DIROP", "Bench", 1);
  fill(d, kBusy, kBusyEntries, false);
  w.op = &d.user("Oper", {"DIRECTORY", "DIROP"});
  w.op->enter();
  w.op->take();
  for (int i = 0; i < a.busy; ++i) {
    Person& p = d.user("Busy" + std::to_string(i), {"DIRECTORY"});
    p.enter().type("s").type(kBusy);
    if (p.substate() != 40) std::abort();
    p.take();
    w.busy.push_back(&p);
  }
  std::printf("deleting a category of %d entries%s; %d busy users; in-process host\n",
              a.entries, a.lines ? " with additional lines" : "", a.busy);

  d.put_category(kDoomed, "DIRECTORY", "DIRECTORY", "DIROP", "Bench", 1);
  fill(d, kDoomed, a.entries, a.lines);
  Walk alone = delete_doomed(w, false);
  print_walk("walk alone", alone);

  std::vector<std::size_t> turns(w.busy.size());
  std::vector<double> before;
  for (int i = 0; i < a.rounds; ++i) before.push_back(round(w, turns, false));

  d.put_category(kDoomed, "DIRECTORY", "DIRECTORY", "DIROP", "Bench", 1);
  fill(d, kDoomed, a.entries, a.lines);
  Walk busy = delete_doomed(w, true);
  print_walk("walk beside busy users", busy);

  const double b50 = bench::quantile_of(before, 0.5), b99 = bench::quantile_of(before, 0.99);
  const double w50 = bench::quantile_of(busy.rounds_us, 0.5),
               w99 = bench::quantile_of(busy.rounds_us, 0.99);
  std::printf("busy users' round, no walk     median %8.1f us  p99 %8.1f us\n", b50, b99);
  std::printf("busy users' round, during walk median %8.1f us  p99 %8.1f us  (p99 x%.2f)\n", w50,
              w99, b99 > 0 ? w99 / b99 : 0.0);
  return 0;
}

}  // namespace
}  // namespace qorzl::test

int main(int argc, char** argv) {
  qorzl::test::Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", s.c_str());
        std::exit(2);
      }
      return std::atoi(argv[++i]);
    };
    if (s == "--entries") {
      a.entries = value();
    } else if (s == "--busy") {
      a.busy = value();
    } else if (s == "--lines") {
      a.lines = true;
    } else if (s == "--rounds") {
      a.rounds = value();
    } else {
      std::fprintf(stderr, "usage: %s [--entries N] [--busy N] [--lines] [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  if (a.entries < 1 || a.busy < 0 || a.rounds < 1) {
    std::fprintf(stderr, "--entries and --rounds must be at least 1, --busy at least 0\n");
    return 2;
  }
  return qorzl::test::run(a);
}
