// The cost of the look-alike names: one name's skeleton, the check a sign-up makes before it
// hashes (one indexed lookup, whatever the number of accounts), and the skeletons an open
// makes for every account after a conversion or a change of Unicode data.
// Run by hand: qorzl_names_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "host/accounts.h"
#include "host/names.h"

namespace {

using qorzl::host::AccountDb;

const std::string kAccented = "Nguy\xe1\xbb\x85n V\xc4\x83n \xc3\x89mile";
const std::string kLookAlike = "S\xd1\x83sop";

void BM_Skeleton(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qorzl::host::name_skeleton(kAccented));
}

// A scratch folder with an account database of n accounts ("User 1" ...), their skeletons
// written in one transaction.
class Accounts {
 public:
  explicit Accounts(int n) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qorzl-names-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder");
    dir_ = tmpl;
    path_ = dir_ / std::string(qorzl::host::kAccountsFile);
    if (!AccountDb::create(path_).ok()) throw std::runtime_error("cannot make accounts.db");
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO accounts (name, hash, created, skeleton) "
                           "VALUES (?, '$argon2id$x', 1, ?)", -1, &st, nullptr);
    for (int i = 1; i <= n; ++i) {
      const std::string name = "User " + std::to_string(i);
      const std::string skeleton = qorzl::host::name_skeleton(name);
      sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, skeleton.data(), static_cast<int>(skeleton.size()), SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ~Accounts() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

  // Marks the skeletons as made with other data, so the next open makes them again.
  void make_stale() const {
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_exec(db, "UPDATE properties SET value = 'other' WHERE name = 'skeletons'", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
  }

 private:
  std::filesystem::path dir_, path_;
};

void BM_NameFree(benchmark::State& state) {
  Accounts accounts(static_cast<int>(state.range(0)));
  std::unique_ptr<AccountDb> db;
  if (!AccountDb::open(accounts.path(), {}, &db).ok()) {
    state.SkipWithError("cannot open accounts.db");
    return;
  }
  int i = 0;
  for (auto _ : state) {
    // A free name and a look-alike in turn: the lookup finds nothing, then its one row.
    benchmark::DoNotOptimize(db->name_free(++i % 2 ? kAccented : kLookAlike));
  }
}

void BM_OpenMakesTheSkeletons(benchmark::State& state) {
  Accounts accounts(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    accounts.make_stale();
    state.ResumeTiming();
    std::unique_ptr<AccountDb> db;
    if (!AccountDb::open(accounts.path(), {}, &db).ok()) state.SkipWithError("cannot open");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Skeleton);
BENCHMARK(BM_NameFree)->Arg(1'000)->Arg(100'000);
BENCHMARK(BM_OpenMakesTheSkeletons)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
