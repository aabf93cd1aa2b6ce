// The cost of one entry-listing cycle and one search cycle, for a category of 100,000 entries
// in a file of 1,000,000 (ten such categories, inserted interleaved) against a category of
// 10,000 alone in its file: the file's size and the other categories must not show. Beside
// the listing cycle, its floor: one keyed step of SQLite's own (the next entry of the category
// by a prepared statement on a connection of its own) and one render of the entry's line.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "btv/btv.h"
#include "btv/fold.h"
#include "frame/records.h"
#include "host/catalog.h"
#include "tests/kit/driver.h"

namespace qorzl::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDataNames[] = {"qorzlcat.dat", "qorzlrec.dat", "qorzladd.dat"};

void field(char* dst, const std::string& s, std::size_t size) {
  std::memset(dst, 0, size);
  std::strncpy(dst, s.c_str(), size - 1);
}

std::string catname(int c) { return "Category " + std::to_string(c); }

// Fills the files straight through the keyed-file layer, in one transaction per file.
void fill(Directory& d, int ncats, int per_cat) {
  btv::File* cats = d.host().file(kCategoryFile.name);
  btv::File* recs = d.host().file(kEntryFile.name);
  btv::File* adds = d.host().file(kAddFile.name);
  for (btv::File* f : {cats, recs, adds}) {
    if (!f->begin().ok()) std::abort();
  }
  for (int c = 0; c < ncats; ++c) {
    catnfo k{};
    field(k.catnam, catname(c), sizeof k.catnam);
    field(k.key2see, "DIRECTORY", sizeof k.key2see);
    field(k.key2use, "DIRECTORY", sizeof k.key2use);
    field(k.key2mod, "EDIT", sizeof k.key2mod);
    field(k.modnam, "Bench", sizeof k.modnam);
    k.allowad = 1;
    cats->insert(&k);
  }
  char title[32];
  for (int i = 0; i < per_cat; ++i) {
    for (int c = 0; c < ncats; ++c) {
      recnfo r{};
      field(r.recnam, catname(c), sizeof r.recnam);
      std::snprintf(title, sizeof title, "Entry %06d", i);
      field(r.title, title, sizeof r.title);
      field(r.phone, "0123 456789", sizeof r.phone);
      field(r.notemsg, "a note", sizeof r.notemsg);
      mkdupkey(r.dupkey, r.recnam, r.title);
      recs->insert(&r);
      if (i % 10 == 0) {  // one entry in ten has additional lines
        addnfo a{};
        std::memcpy(a.dupkey, r.dupkey, sizeof a.dupkey);
        field(a.infol1, "line one", sizeof a.infol1);
        adds->insert(&a);
      }
    }
  }
  for (btv::File* f : {cats, recs, adds}) {
    if (!f->commit().ok()) std::abort();
  }
}

void copy_data(const fs::path& from, const fs::path& to) {
  for (const char* name : kDataNames) {
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(to / (std::string(name) + suffix));
    fs::copy_file(from / name, to / name, fs::copy_options::overwrite_existing);
  }
}

// A directory whose data files hold ncats categories of per_cat entries, built once and kept
// under /tmp for later runs.
std::unique_ptr<Directory> directory(int ncats, int per_cat) {
  auto d = std::make_unique<Directory>();
  const fs::path cache = fs::temp_directory_path() /
                         ("qorzl-bench-entries-" + std::to_string(ncats) + "x" +
                          std::to_string(per_cat));
  if (!fs::exists(cache / "complete")) {
    fill(*d, ncats, per_cat);
    d->stop();  // closes the files, folding the journal into them
    fs::create_directories(cache);
    copy_data(d->path(), cache);
    std::FILE* mark = std::fopen((cache / "complete").c_str(), "w");
    if (mark) std::fclose(mark);
  } else {
    d->stop();
    copy_data(cache, d->path());
  }
  d->restart();
  return d;
}

struct World {
  std::unique_ptr<Directory> dir;
  Person* user = nullptr;
};

// By the entries in the file: 1,000,000 holds ten categories of 100,000 and the user is in
// the middle one; 10,000 holds one category alone. One host runs at a time in a process, so
// asking for the other world ends the one before.
World& world(int64_t file_entries) {
  static World w;
  static int64_t current = 0;
  if (current != file_entries) {
    w = World{};
    const bool big = file_entries == 1000000;
    w.dir = big ? directory(10, 100000) : directory(1, 10000);
    w.user = &w.dir->user("Bench", {"DIRECTORY"});
    w.user->enter();
    w.user->type("s").type(catname(big ? 5 : 0));
    w.user->take();
    if (w.user->substate() != 40) std::abort();
    current = file_entries;
  }
  return w;
}

// One status cycle of a walk started by the lines; a walk that ends is started again.
void cycles(benchmark::State& state, std::initializer_list<const char*> start, int16_t walk) {
  World& w = world(state.range(0));
  Person& p = *w.user;
  for (const char* line : start) p.type(line);
  std::int64_t restarts = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    p.step();
    if (p.substate() != walk) {
      state.PauseTiming();
      for (const char* line : start) p.type(line);
      ++restarts;
      state.ResumeTiming();
    }
    if (++n % 1024 == 0) p.take();
  }
  while (p.substate() == walk) p.step();  // back at the menu for the next benchmark
  p.take();
  state.counters["restarts"] = static_cast<double>(restarts);
}

void BM_ListingCycle(benchmark::State& state) { cycles(state, {"l"}, 45); }
// "0" occurs in every title ("Entry 004711"): each cycle prints a line and looks up its lines.
void BM_SearchCycleMatching(benchmark::State& state) { cycles(state, {"s", "0"}, 85); }
// Matches nothing: the cycle reads its entry and prints nothing.
void BM_SearchCycleNoMatch(benchmark::State& state) { cycles(state, {"s", "zzz"}, 85); }

// The floor of a listing cycle: SQLite's next entry of the category after a position, then the
// entry's line rendered from the directory's catalogue, as the cycle renders it.
class Floor {
 public:
  Floor(const fs::path& dir, const std::string& category) {
    if (sqlite3_open_v2((dir / kEntryFile.name).c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "SELECT pos, k0, rec FROM records WHERE k0 = ?1 AND pos > ?2 "
                           "ORDER BY pos LIMIT 1",
                           -1, &next_, nullptr) != SQLITE_OK ||
        !host::Catalog::load(dir / "qorzl.mcv", &catalog_).ok()) {
      std::abort();
    }
    btv::fold_into(&key_, category.c_str(), sizeof(recnfo::recnam));
  }
  ~Floor() {
    sqlite3_finalize(next_);
    sqlite3_close(db_);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  // One step and one render; at the end of the category it starts again from its first.
  std::size_t step() {
    sqlite3_bind_blob(next_, 1, key_.data(), static_cast<int>(key_.size()), SQLITE_STATIC);
    sqlite3_bind_int64(next_, 2, pos_);
    std::size_t bytes = 0;
    if (sqlite3_step(next_) == SQLITE_ROW) {
      pos_ = sqlite3_column_int64(next_, 0);
      std::memcpy(&rec_, sqlite3_column_blob(next_, 2), sizeof rec_);
      const detail::msgvalue values[] = {{'s', 0, rec_.title},
                                         {'s', 0, rec_.phone},
                                         {'s', 0, rec_.notemsg},
                                         {'s', 0, " "}};
      bytes = catalog_.render(47, values, false).size();
    } else {
      pos_ = 0;
    }
    sqlite3_reset(next_);
    return bytes;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* next_ = nullptr;
  host::Catalog catalog_;
  std::string key_;
  int64_t pos_ = 0;
  recnfo rec_{};
};

void BM_RawStepAndRender(benchmark::State& state) {
  World& w = world(state.range(0));
  Floor floor(w.dir->path(), catname(state.range(0) == 1000000 ? 5 : 0));
  for (auto _ : state) benchmark::DoNotOptimize(floor.step());
}

// The two alternate in each iteration, so both see the same machine; their ratio is the
// figure that matters.
void BM_ListingCycleBesideFloor(benchmark::State& state) {
  World& w = world(state.range(0));
  Person& p = *w.user;
  Floor floor(w.dir->path(), catname(state.range(0) == 1000000 ? 5 : 0));
  using Clock = std::chrono::steady_clock;
  Clock::duration in_cycles{}, in_floor{};
  std::int64_t n = 0;
  p.type("l");
  for (auto _ : state) {
    const auto start = Clock::now();
    p.step();
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(floor.step());
    in_floor += Clock::now() - middle;
    in_cycles += middle - start;
    if (p.substate() != 45) {
      state.PauseTiming();
      p.type("l");
      state.ResumeTiming();
    }
    if (++n % 1024 == 0) p.take();
  }
  while (p.substate() == 45) p.step();
  p.take();
  const double iterations = static_cast<double>(state.iterations());
  const auto us = [iterations](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / iterations;
  };
  state.counters["cycle_us"] = us(in_cycles);
  state.counters["floor_us"] = us(in_floor);
  state.counters["cycle_over_floor"] = us(in_cycles) / us(in_floor);
}

// The large file's runs first, then the small one's: each world is built once.
BENCHMARK(BM_ListingCycle)->ArgName("file")->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchCycleMatching)->ArgName("file")->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchCycleNoMatch)->ArgName("file")->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawStepAndRender)->ArgName("file")->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListingCycleBesideFloor)->ArgName("file")->Arg(1000000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListingCycle)->ArgName("file")->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchCycleMatching)->ArgName("file")->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchCycleNoMatch)->ArgName("file")->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qorzl::test

BENCHMARK_MAIN();
