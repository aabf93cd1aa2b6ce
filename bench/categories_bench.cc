// The cost of one category-listing cycle, one cycle of the walk that removes a deleted
// category's entries and one command of the category menu, on a file of 100,000 categories, through the in-process host, with
// durable commits (synchronous=FULL) and with synchronous=NORMAL.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "btv/btv.h"
#include "frame/records.h"
#include "tests/kit/driver.h"

namespace qorzl::test {
namespace {

constexpr int kCategories = 100000;
constexpr int kTarget = kCategories / 2;  // the category deleted again and again
constexpr int kBatch = 10000;             // its entries, each with additional lines

void field(char* dst, const std::string& s, std::size_t size) {
  std::memset(dst, 0, size);
  std::strncpy(dst, s.c_str(), size - 1);
}

std::string catname(int c) {
  char name[32];
  std::snprintf(name, sizeof name, "Category %06d", c);
  return name;
}

catnfo category(int c) {
  catnfo k{};
  field(k.catnam, catname(c), sizeof k.catnam);
  field(k.key2see, "DIRECTORY", sizeof k.key2see);
  field(k.key2use, "DIRECTORY", sizeof k.key2use);
  field(k.key2mod, "EDIT", sizeof k.key2mod);
  field(k.modnam, "Bench", sizeof k.modnam);
  return k;
}

// Entries of category c, with additional lines when lines is set.
void entries(btv::File* recs, btv::File* adds, int c, int n, bool lines) {
  char title[32];
  for (int i = 0; i < n; ++i) {
    recnfo r{};
    field(r.recnam, catname(c), sizeof r.recnam);
    std::snprintf(title, sizeof title, "Entry %06d", i);
    field(r.title, title, sizeof r.title);
    field(r.phone, "0123 456789", sizeof r.phone);
    field(r.notemsg, "a note", sizeof r.notemsg);
    mkdupkey(r.dupkey, r.recnam, r.title);
    recs->insert(&r);
    if (lines) {
      addnfo a{};
      std::memcpy(a.dupkey, r.dupkey, sizeof a.dupkey);
      field(a.infol1, "line one", sizeof a.infol1);
      field(a.infol4, "line four", sizeof a.infol4);
      adds->insert(&a);
    }
  }
}

struct Files {
  btv::File* cats;
  btv::File* recs;
  btv::File* adds;
};

Files files(Directory& d) {
  return {d.host().file(kCategoryFile.name), d.host().file(kEntryFile.name),
          d.host().file(kAddFile.name)};
}

// Runs fill inside one transaction on each data file.
template <class Fill>
void batch(Directory& d, Fill fill) {
  Files f = files(d);
  for (btv::File* x : {f.cats, f.recs, f.adds}) {
    if (!x->begin().ok()) std::abort();
  }
  fill(f);
  for (btv::File* x : {f.cats, f.recs, f.adds}) {
    if (!x->commit().ok()) std::abort();
  }
}

// The target category again, with a fresh batch of entries.
void refill(Directory& d) {
  batch(d, [](Files f) {
    catnfo k = category(kTarget);
    f.cats->insert(&k);
    entries(f.recs, f.adds, kTarget, kBatch, true);
  });
}

struct World {
  int which = -1;
  std::unique_ptr<Directory> dir;
  Person* user = nullptr;
  Person* op = nullptr;
};

// 0: durable commits; 1: synchronous=NORMAL. One host at a time: the module's file and
// message handles are process-wide, so a second host would take them from the first.
World& world(int which) {
  static World w;
  if (w.which != which) {
    w = World{};
    DirectoryOptions options;
    options.files.durability = which == 0 ? btv::Durability::full : btv::Durability::normal;
    w.which = which;
    w.dir = std::make_unique<Directory>(options);
    batch(*w.dir, [](Files f) {
      for (int c = 0; c < kCategories; ++c) {
        if (c == kTarget) continue;
        catnfo k = category(c);
        f.cats->insert(&k);
      }
      // Neighbours of the target with entries of their own, which end its walk.
      entries(f.recs, f.adds, kTarget - 1, 100, true);
      entries(f.recs, f.adds, kTarget + 1, 100, true);
    });
    w.user = &w.dir->user("Bench", {"DIRECTORY"});
    w.op = &w.dir->user("Oper", {"DIRECTORY", "DIROP"});
    w.user->enter();
    w.op->enter();
    w.user->take();
    w.op->take();
  }
  return w;
}

void BM_ListingCycle(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  Person& p = *w.user;
  p.type("l");
  std::int64_t n = 0;
  for (auto _ : state) {
    p.step();
    if (p.substate() != 14) {
      state.PauseTiming();
      p.type("l");
      state.ResumeTiming();
    }
    if (++n % 1024 == 0) {
      state.PauseTiming();
      p.take();
      p.take_text();
      state.ResumeTiming();
    }
  }
  // After the loop nothing is timed: finish the walk so the next run starts afresh.
  while (p.substate() == 14) p.step();
  p.take();
  p.take_text();
}

// One cycle deletes one entry and its additional lines; a walk that ends is followed by a
// new batch and a new deletion.
void BM_DeletionCycle(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  Directory& d = *w.dir;
  Person& op = *w.op;
  const std::string target = catname(kTarget);
  auto start = [&] {
    refill(d);
    op.type("d").type(target).type("yes");
    op.take();
    if (op.substate() != 29) std::abort();
  };
  start();
  std::int64_t walks = 1;
  for (auto _ : state) {
    op.step();
    if (op.substate() != 29) {
      state.PauseTiming();
      start();
      ++walks;
      state.ResumeTiming();
    }
  }
  while (op.substate() == 29) op.step();
  op.take();
  for (const recnfo& r : d.entries()) {
    if (target == r.recnam) std::abort();  // the walk left an entry behind
  }
  state.counters["walks"] = static_cast<double>(walks);
}

// One command of the category menu ("?", which shows the menu again), the category read
// again by name before it.
void BM_CategoryMenuCommand(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  Person& p = *w.user;
  p.type("s").type(catname(kTarget + 1));
  if (p.substate() != 40) std::abort();
  std::int64_t n = 0;
  for (auto _ : state) {
    p.type("?");
    if (++n % 1024 == 0) {
      state.PauseTiming();
      p.take();
      p.take_text();
      state.ResumeTiming();
    }
  }
  p.type("x");
  p.take();
  p.take_text();
}

// Grouped by durability, so that each file of 100,000 categories is built once.
BENCHMARK(BM_ListingCycle)->ArgName("normal")->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeletionCycle)->ArgName("normal")->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CategoryMenuCommand)->ArgName("normal")->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListingCycle)->ArgName("normal")->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeletionCycle)->ArgName("normal")->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CategoryMenuCommand)->ArgName("normal")->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qorzl::test

BENCHMARK_MAIN();
