// The consistency check, the export and the reading of an export on a directory of 1,000,000
// entries (1,000 categories of 1,000 entries, every fourth entry with additional lines), made
// once per run in a temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "btv/btv.h"
#include "frame/records.h"
#include "tools/dir_json.h"
#include "tools/dirtools.h"
#include "tools/init.h"

namespace {

using namespace qorzl;

constexpr int kCategories = 1000;
constexpr int kPerCategory = 1000;

// N comes from the array itself. At most N - 1 bytes are copied over a zeroed field, so a longer
// string is cut and the field still ends in a zero.
template <std::size_t N>
void set(char (&field)[N], const std::string& s) {
  std::memset(field, 0, N);
  std::memcpy(field, s.data(), std::min(s.size(), N - 1));
}

// A stream that counts what is written to it and keeps nothing.
class Counting : public std::streambuf {
 public:
  std::size_t bytes = 0;

 protected:
  // Returning n reports the whole write as taken; a smaller number would put the ostream into its
  // bad state.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes += static_cast<std::size_t>(n);
    return n;
  }
  // The buffer has no put area, so a character written singly arrives here instead of in xsputn.
  int overflow(int c) override {
    ++bytes;
    return c;
  }
};

// Makes the directory in its constructor and removes it in its destructor. Any failure on the way
// aborts, so no benchmark runs on a partly filled directory.
class Large {
 public:
  Large() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/qorzl-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    if (!tools::init_directory(dir, {}).ok()) std::abort();
    btv::Options fast;
    // With normal durability a commit returns without syncing the log, which spares the setup the
    // wait for the disk.
    fast.durability = btv::Durability::normal;
    std::unique_ptr<btv::File> f[3];
    // The inserts below rely on this order: 0 takes categories, 1 entries, 2 additional lines.
    // Each file gets one transaction around all its inserts; outside one, every insert would
    // commit on its own.
    for (int i = 0; i < 3; ++i) {
      if (!btv::File::open(dir / kDataFiles[i].name, kDataFiles[i].reclen, fast, &f[i]).ok() ||
          !f[i]->begin().ok()) {
        std::abort();
      }
    }
    for (int c = 0; c < kCategories; ++c) {
      const std::string cat = "Category " + std::to_string(c);
      catnfo k{};
      set(k.catnam, cat);
      set(k.key2see, "DIRECTORY");
      set(k.key2use, "DIRECTORY");
      set(k.key2mod, "EDIT");
      set(k.modnam, "Moderator");
      k.allowad = 1;
      if (!f[0]->insert(&k)) std::abort();
      for (int e = 0; e < kPerCategory; ++e) {
        // 7919 and 1000 share no factor, so each number from 0 to 999 comes up once, out of order:
        // e = 0, 1, 2 give 0, 919, 838. Titles stay unique within a category and are not inserted
        // in sorted order.
        const std::string title = "Entry " + std::to_string((e * 7919) % kPerCategory);
        recnfo r{};
        set(r.recnam, cat);
        set(r.title, title);
        set(r.dupkey, cat + kJoint + title);
        set(r.phone, "555-" + std::to_string(e));
        set(r.notemsg, "A Note");
        if (!f[1]->insert(&r)) std::abort();
        if (e % 4 != 0) continue;
        // Carries the same dupkey as the entry just inserted, which ties the two together. With e
        // = 0, 4, 8 and so on, that makes 250 in a category and 250,000 in all.
        addnfo a{};
        set(a.dupkey, cat + kJoint + title);
        set(a.infol1, "first line");
        set(a.infol2, "second line");
        if (!f[2]->insert(&a)) std::abort();
      }
    }
    // The files close when the constructor returns, and an uncommitted transaction would be lost
    // with them.
    for (auto& file : f) {
      if (!file->commit().ok()) std::abort();
    }
  }
  ~Large() {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, as a destructor must not.
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
};

// Built at the first call and shared by all the benchmarks. They call it ahead of their timed
// loops, so the building is not measured.
Large& large() {
  static Large l;
  return l;
}

void BM_Check(benchmark::State& state) {
  Large& l = large();
  for (auto _ : state) {
    Counting sink;
    std::ostream out(&sink);
    tools::CheckCounts counts;
    Status s = tools::check_directory(l.dir, false, out, &counts);
    // The directory is made consistent, so a finding counts as a failure just as an error does.
    if (!s.ok() || counts.findings != 0) state.SkipWithError("the check failed or found something");
  }
  state.counters["entries"] = kCategories * kPerCategory;
}
BENCHMARK(BM_Check)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Export(benchmark::State& state) {
  Large& l = large();
  // Arg(0) measures JSON and Arg(1) CSV.
  const tools::Format format = state.range(0) ? tools::Format::csv : tools::Format::json;
  for (auto _ : state) {
    Counting sink;
    std::ostream out(&sink);
    Status s = tools::export_directory(l.dir, {format}, out, out);  // the report: none
    if (!s.ok()) state.SkipWithError(s.message().c_str());
    state.counters["bytes"] = static_cast<double>(sink.bytes);
  }
}
BENCHMARK(BM_Export)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// Reading the JSON export back into rows, as import does before it checks them.
void BM_ReadJson(benchmark::State& state) {
  Large& l = large();
  std::ostringstream out;
  // Exported once before the loop, so only the reading is timed.
  if (!tools::export_directory(l.dir, {tools::Format::json}, out, out).ok()) std::abort();
  const std::string text = std::move(out).str();
  for (auto _ : state) {
    // New vectors each time: rows left from an earlier iteration would upset the count of
    // 1,000,000 checked below.
    std::vector<tools::CategoryRow> cats;
    std::vector<tools::EntryRow> ents;
    std::vector<tools::ImportFault> faults;
    if (!tools::read_json_directory(text, &cats, &ents, &faults) || !faults.empty() ||
        ents.size() != static_cast<std::size_t>(kCategories * kPerCategory)) {
      state.SkipWithError("the export did not read back whole");
    }
    benchmark::DoNotOptimize(ents.data());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadJson)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
