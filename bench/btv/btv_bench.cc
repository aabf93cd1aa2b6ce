// Each keyed-file operation through the layer on SQLite and on PostgreSQL, on entry files of
// 1,000 and 1,000,000 records, with the SQLite reads beside the same query through SQLite's C
// API; and one cycle of each walk the status cycles make (entries, categories, a category's
// removal) as the host calls it, in a transaction of its own.
//
// The files are built once and kept in /tmp, keyed by size; delete them to rebuild. The
// PostgreSQL rows run in the database QORZL_BENCH_PG names (a libpq connection string;
// scripts/pg_test_server.sh start DIR makes a throwaway server) and keep their tables there.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "btv/btv.h"
#include "btv/fold.h"
#include "btv/pg.h"

namespace {

using qorzl::Status;
namespace btv = qorzl::btv;

constexpr int kReclen = 200;
constexpr int kKey0Len = 31;  // category name, duplicates
constexpr int kKey1Len = 65;  // composite key, unique
constexpr int kPerCategory = 100;

struct Record {
  char bytes[kReclen];
};

std::string category(int c) {
  char b[32];
  std::snprintf(b, sizeof b, "CATEGORY %05d", c);
  return b;
}

std::string title(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "ENTRY %07d", i);
  return b;
}

// Entries are added over time to all categories at once, so a category's positions are
// spread over the whole file, as in a directory that grew by use.
int category_of(int i, int ncat) { return static_cast<int>((static_cast<int64_t>(i) * 7919) % ncat); }

Record make_record(int i, int ncat) {
  Record r;
  std::memset(r.bytes, 0, sizeof r.bytes);
  std::string cat = category(category_of(i, ncat));
  std::string dup = cat + "_!!_" + title(i);
  std::memcpy(r.bytes, cat.data(), cat.size());
  std::memcpy(r.bytes + 31, dup.data(), dup.size());
  std::string t = title(i);
  std::memcpy(r.bytes + 96, t.data(), t.size());
  std::memcpy(r.bytes + 127, "555-0100", 8);
  return r;
}

std::filesystem::path file_for(int n) {
  return std::filesystem::temp_directory_path() / ("qorzl-btv-bench-v2-" + std::to_string(n) + ".dat");
}

void fail(const std::string& why) {
  std::fprintf(stderr, "btv_bench: %s\n", why.c_str());
  std::exit(1);
}

// Opens the cached file of n records, building it first when it is missing or incomplete.
std::unique_ptr<btv::File> open_bench_file(int n) {
  const auto path = file_for(n);
  btv::Options o;
  o.durability = btv::Durability::normal;
  std::unique_ptr<btv::File> f;
  if (btv::File::open(path, kReclen, o, &f).ok() && f->count() == n) return f;
  f.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  std::fprintf(stderr, "building %s ...\n", path.c_str());
  Status s = btv::create(path, kReclen, {{0, kKey0Len, true}, {31, kKey1Len, false}});
  if (s.ok()) s = btv::File::open(path, kReclen, o, &f);
  if (!s.ok()) fail(s.ToString());
  const int ncat = std::max(1, n / kPerCategory);
  if (!(s = f->begin()).ok()) fail(s.ToString());
  for (int i = 0; i < n; ++i) {
    Record r = make_record(i, ncat);
    if (!f->insert(&r)) fail(f->last_error().ToString());
  }
  if (!(s = f->commit()).ok()) fail(s.ToString());
  return f;
}

// Key buffers as the module passes them: the key, a NUL, and room to the field's size.
struct Keys {
  std::vector<std::string> categories;  // existing category names
  std::vector<std::string> dupkeys;     // existing composite keys
  std::vector<std::string> between;     // prefixes of names, which sort before an existing one
  std::vector<int32_t> positions;       // existing positions, in random order
};

std::string key_buffer(const std::string& k, int len) {
  std::string b(static_cast<std::size_t>(len) + 1, '\0');
  std::memcpy(b.data(), k.data(), k.size());
  return b;
}

Keys make_keys(int n) {
  constexpr int kCount = 4096;
  std::mt19937 rng(42);
  const int ncat = std::max(1, n / kPerCategory);
  Keys k;
  for (int j = 0; j < kCount; ++j) {
    int i = static_cast<int>(rng() % static_cast<uint32_t>(n));
    int c = category_of(i, ncat);
    k.categories.push_back(key_buffer(category(c), kKey0Len));
    k.dupkeys.push_back(key_buffer(category(c) + "_!!_" + title(i), kKey1Len));
    std::string name = category(c);
    k.between.push_back(key_buffer(name.substr(0, name.size() - 1), kKey0Len));
    k.positions.push_back(static_cast<int32_t>(i + 1));
  }
  return k;
}

// The files and the keys for one size, made once per run.
struct Fixture {
  Fixture() = default;
  ~Fixture() { sqlite3_close(raw); }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  std::unique_ptr<btv::File> file;
  sqlite3* raw = nullptr;
  Keys keys;
  std::vector<int32_t> run_starts;  // the first position of each sampled category
};

Fixture& fixture(int n) {
  static std::map<int, std::unique_ptr<Fixture>> all;
  auto& slot = all[n];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  slot->file = open_bench_file(n);
  slot->keys = make_keys(n);
  // The raw connection is set up as the layer sets up its own.
  if (sqlite3_open_v2(file_for(n).c_str(), &slot->raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK ||
      sqlite3_exec(slot->raw, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr,
                   nullptr, nullptr) != SQLITE_OK) {
    fail(std::string("raw open: ") + sqlite3_errmsg(slot->raw));
  }
  Record buf;
  for (const std::string& c : slot->keys.categories) {
    if (!slot->file->get(&buf, c.data(), 0, 5)) fail("no first entry of " + c);
    slot->run_starts.push_back(slot->file->position());
  }
  return *slot;
}

// One statement through SQLite's C API, prepared once, reset after its row.
class Raw {
 public:
  Raw(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) != SQLITE_OK) {
      fail(std::string("prepare: ") + sqlite3_errmsg(db));
    }
  }
  ~Raw() { sqlite3_finalize(s_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  sqlite3_stmt* get() const { return s_; }

  void bind_key(int i, const std::string& buf) {
    sqlite3_bind_blob(s_, i, buf.data(), static_cast<int>(std::strlen(buf.data())), SQLITE_STATIC);
  }
  // Steps once; on a row takes the position and, when asked, the record. Returns the position.
  int64_t row(Record* out) {
    int64_t pos = 0;
    if (sqlite3_step(s_) == SQLITE_ROW) {
      pos = sqlite3_column_int64(s_, 0);
      if (out) std::memcpy(out->bytes, sqlite3_column_blob(s_, 2), kReclen);
    }
    sqlite3_reset(s_);
    return pos;
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// The same SQL the layer prepares for key 0 and key 1.
constexpr const char* kEqual0 =
    "SELECT pos, k0, rec FROM records INDEXED BY records_k0 WHERE k0 = ?1 ORDER BY pos LIMIT 1";
constexpr const char* kEqual1 =
    "SELECT pos, k1, rec FROM records INDEXED BY records_k1 WHERE k1 = ?1 ORDER BY pos LIMIT 1";
constexpr const char* kEqualKey1 =
    "SELECT pos, k1 FROM records INDEXED BY records_k1 WHERE k1 = ?1 ORDER BY pos LIMIT 1";
constexpr const char* kGreater0 =
    "SELECT pos, k0, rec FROM records INDEXED BY records_k0 WHERE k0 > ?1 ORDER BY k0, pos LIMIT 1";
constexpr const char* kGreaterEqual0 =
    "SELECT pos, k0, rec FROM records INDEXED BY records_k0 WHERE k0 >= ?1 ORDER BY k0, pos LIMIT 1";
constexpr const char* kFirst0 =
    "SELECT pos, k0, rec FROM records INDEXED BY records_k0 ORDER BY k0, pos LIMIT 1";
constexpr const char* kFirstKey0 =
    "SELECT pos, k0 FROM records INDEXED BY records_k0 ORDER BY k0, pos LIMIT 1";
constexpr const char* kAt0 = "SELECT pos, k0, rec FROM records WHERE pos = ?1";
constexpr const char* kNextEqual0 =
    "SELECT pos, k0, rec FROM records INDEXED BY records_k0 WHERE k0 = ?1 AND pos > ?2 "
    "ORDER BY pos LIMIT 1";

// A read through the layer: op on keynum with the key list chosen.
enum class KeyList { categories, dupkeys, between, none };

const std::vector<std::string>& keys_of(const Keys& keys, KeyList l) {
  switch (l) {
    case KeyList::categories: return keys.categories;
    case KeyList::dupkeys: return keys.dupkeys;
    default: return keys.between;
  }
}

void raw_get(benchmark::State& state, const char* sql, KeyList list, bool with_rec) {
  Fixture& fx = fixture(static_cast<int>(state.range(0)));
  const auto& keys = keys_of(fx.keys, list);
  Raw q(fx.raw, sql);
  Record buf;
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    if (list != KeyList::none) q.bind_key(1, keys[i++ % keys.size()]);
    found += q.row(with_rec ? &buf : nullptr) != 0;
    benchmark::DoNotOptimize(buf);
  }
  if (found != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a read found nothing");
}

void BM_Raw_GetEqual_Key1(benchmark::State& s) { raw_get(s, kEqual1, KeyList::dupkeys, true); }
void BM_Raw_GetEqual_Key0(benchmark::State& s) { raw_get(s, kEqual0, KeyList::categories, true); }
void BM_Raw_GetGreater_Key0(benchmark::State& s) { raw_get(s, kGreater0, KeyList::between, true); }
void BM_Raw_GetGreaterOrEqual_Key0(benchmark::State& s) { raw_get(s, kGreaterEqual0, KeyList::categories, true); }
void BM_Raw_GetFirst_Key0(benchmark::State& s) { raw_get(s, kFirst0, KeyList::none, true); }
void BM_Raw_QueryEqual_Key1(benchmark::State& s) { raw_get(s, kEqualKey1, KeyList::dupkeys, false); }
void BM_Raw_QueryFirst_Key0(benchmark::State& s) { raw_get(s, kFirstKey0, KeyList::none, false); }

void BM_Raw_GetAt_Key0(benchmark::State& state) {
  Fixture& fx = fixture(static_cast<int>(state.range(0)));
  Raw q(fx.raw, kAt0);
  Record buf;
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(q.get(), 1, fx.keys.positions[i++ % fx.keys.positions.size()]);
    found += q.row(&buf) != 0;
    benchmark::DoNotOptimize(buf);
  }
  if (found != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a read found nothing");
}

void BM_Raw_NextEqual_Key0(benchmark::State& state) {
  Fixture& fx = fixture(static_cast<int>(state.range(0)));
  Raw next(fx.raw, kNextEqual0), at(fx.raw, kAt0);
  Record buf;
  std::size_t i = 0;
  int64_t pos = fx.run_starts[0];
  std::string key;
  sqlite3_bind_int64(at.get(), 1, pos);
  at.row(&buf);
  key.assign(buf.bytes, strnlen(buf.bytes, kKey0Len));
  for (auto _ : state) {
    next.bind_key(1, key);
    sqlite3_bind_int64(next.get(), 2, pos);
    int64_t p = next.row(&buf);
    if (p == 0) {
      p = fx.run_starts[++i % fx.run_starts.size()];
      sqlite3_bind_int64(at.get(), 1, p);
      at.row(&buf);
      key.assign(buf.bytes, strnlen(buf.bytes, kKey0Len));
    }
    pos = p;
    benchmark::DoNotOptimize(buf);
  }
}

// The database of the PostgreSQL rows; null (and the row skipped) when none is named.
btv::pg::Database* bench_database(benchmark::State& state) {
  static std::unique_ptr<btv::pg::Database> db;
  static bool tried = false;
  if (!tried) {
    tried = true;
    const char* conninfo = std::getenv("QORZL_BENCH_PG");
    btv::Options o;
    o.durability = btv::Durability::normal;
    if (conninfo) {
      Status s = btv::pg::Database::open(conninfo, o, &db);
      if (!s.ok()) fail(s.ToString());
    }
  }
  if (!db) state.SkipWithError("QORZL_BENCH_PG names no PostgreSQL database");
  return db.get();
}

// The entry file of n records on PostgreSQL, built once into table bench_N.
struct PgFixture {
  std::unique_ptr<btv::KeyedFile> file;
  std::vector<int32_t> run_starts;
  Keys keys;
};

PgFixture* pg_fixture(benchmark::State& state, int n) {
  static std::map<int, PgFixture> all;
  btv::pg::Database* db = bench_database(state);
  if (!db) return nullptr;
  PgFixture& fx = all[n];
  if (fx.file) return &fx;
  const std::string table = "bench_" + std::to_string(n);
  Status s = db->open_file(table, kReclen, {}, &fx.file);
  if (s.ok() && fx.file->count() != n) fail(table + " is there with another size: drop it");
  if (!s.ok()) {
    std::fprintf(stderr, "building %s ...\n", table.c_str());
    s = db->create(table, kReclen, {{0, kKey0Len, true}, {31, kKey1Len, false}});
    if (s.ok()) s = db->open_file(table, kReclen, {}, &fx.file);
    if (!s.ok()) fail(s.ToString());
    const int ncat = std::max(1, n / kPerCategory);
    for (int i = 0; i < n; i += 1000) {
      if (!(s = db->begin()).ok()) fail(s.ToString());
      for (int j = i; j < std::min(n, i + 1000); ++j) {
        Record r = make_record(j, ncat);
        if (!fx.file->insert(&r)) fail(fx.file->last_error().ToString());
      }
      if (!(s = db->commit()).ok()) fail(s.ToString());
    }
  }
  fx.keys = make_keys(n);
  Record buf;
  for (const std::string& c : fx.keys.categories) {
    if (!fx.file->get(&buf, c.data(), 0, 5)) fail("no first entry of " + c);
    fx.run_starts.push_back(fx.file->position());
  }
  return &fx;
}

// One back end's entry file of n records, and the module call's transaction around it.
enum class Back { sqlite, postgresql };

struct Target {
  btv::KeyedFile* file = nullptr;
  const Keys* keys = nullptr;
  const std::vector<int32_t>* run_starts = nullptr;
  std::function<Status()> begin, commit;
};

bool target(benchmark::State& state, Back back, Target* t) {
  const int n = static_cast<int>(state.range(0));
  if (back == Back::sqlite) {
    Fixture& fx = fixture(n);
    btv::File* f = fx.file.get();
    *t = {f, &fx.keys, &fx.run_starts, [f] { return f->begin(); }, [f] { return f->commit(); }};
    return true;
  }
  PgFixture* fx = pg_fixture(state, n);
  if (!fx) return false;
  btv::pg::Database* db = bench_database(state);
  *t = {fx->file.get(), &fx->keys, &fx->run_starts, [db] { return db->begin(); },
        [db] { return db->commit(); }};
  return true;
}

// A read on its own, outside a call's transaction.
void read_op(benchmark::State& state, Back back, int keynum, int op, KeyList list) {
  Target t;
  if (!target(state, back, &t)) return;
  const auto& keys = keys_of(*t.keys, list);
  Record buf;
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    found += t.file->get(&buf, keys[i++ % keys.size()].data(), keynum, op);
    benchmark::DoNotOptimize(buf);
  }
  if (found != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a read found nothing");
}

void BM_GetEqual_Key1(benchmark::State& s, Back b) { read_op(s, b, 1, 5, KeyList::dupkeys); }
void BM_GetEqual_Key0(benchmark::State& s, Back b) { read_op(s, b, 0, 5, KeyList::categories); }
void BM_GetGreater_Key0(benchmark::State& s, Back b) { read_op(s, b, 0, 8, KeyList::between); }
void BM_GetGreaterOrEqual_Key0(benchmark::State& s, Back b) { read_op(s, b, 0, 9, KeyList::categories); }
void BM_GetFirst_Key0(benchmark::State& s, Back b) { read_op(s, b, 0, 12, KeyList::none); }
void BM_QueryEqual_Key1(benchmark::State& s, Back b) { read_op(s, b, 1, 55, KeyList::dupkeys); }
void BM_QueryFirst_Key0(benchmark::State& s, Back b) { read_op(s, b, 0, 62, KeyList::none); }

void BM_GetAt_Key0(benchmark::State& state, Back back) {
  Target t;
  if (!target(state, back, &t)) return;
  Record buf;
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    found += t.file->get_at(&buf, t.keys->positions[i++ % t.keys->positions.size()], 0);
    benchmark::DoNotOptimize(buf);
  }
  if (found != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a read found nothing");
}

// Next with equal key from a record read before the timing starts; each step moves one on
// and starts again at the head of another category at the end of a run.
void BM_NextEqual_Key0(benchmark::State& state, Back back) {
  Target t;
  if (!target(state, back, &t)) return;
  Record buf;
  std::size_t i = 0;
  const auto& starts = *t.run_starts;
  t.file->get_at(&buf, starts[0], 0);
  for (auto _ : state) {
    if (!t.file->next_equal(&buf)) t.file->get_at(&buf, starts[++i % starts.size()], 0);
    benchmark::DoNotOptimize(buf);
  }
}

// One cycle of an entry walk (listing, search, pick) as the host runs it: a call that reads
// at the saved position, then next with equal key, and saves the new position. At the end of
// a category the walk starts on another one.
void BM_EntryWalkCycle(benchmark::State& state, Back back) {
  Target t;
  if (!target(state, back, &t)) return;
  Record buf;
  std::size_t i = 0;
  const auto& starts = *t.run_starts;
  int32_t saved = starts[0];
  for (auto _ : state) {
    if (!t.begin().ok()) return state.SkipWithError("begin failed");
    t.file->get_at(&buf, saved, 0);
    saved = t.file->next_equal(&buf) ? t.file->position() : starts[++i % starts.size()];
    if (!t.commit().ok()) return state.SkipWithError("commit failed");
    benchmark::DoNotOptimize(buf);
  }
}

// One cycle of the category listing: a call that reads the first name after the last one shown.
void BM_CategoryWalkCycle(benchmark::State& state, Back back) {
  Target t;
  if (!target(state, back, &t)) return;
  Record buf;
  std::string shown = key_buffer("", kKey0Len);
  for (auto _ : state) {
    if (!t.begin().ok()) return state.SkipWithError("begin failed");
    if (t.file->get(&buf, shown.data(), 0, 8)) {
      std::memcpy(shown.data(), buf.bytes, kKey0Len);
    } else {
      shown.assign(shown.size(), '\0');
    }
    if (!t.commit().ok()) return state.SkipWithError("commit failed");
  }
}

// One cycle of a category's removal: a call that finds the category's first entry, deletes it
// and asks whether it had additional information. Entries of that category are put back, in
// calls of their own outside the timing, whenever they run out.
void BM_DeleteWalkCycle(benchmark::State& state, Back back) {
  Target t;
  if (!target(state, back, &t)) return;
  static int serial = 0;
  const std::string name = key_buffer("ZZ DOOMED", kKey0Len);
  const std::string none = key_buffer("ZZ DOOMED_!!_NONE", kKey1Len);
  Record buf;
  auto refill = [&] {
    if (!t.begin().ok()) return false;
    for (int j = 0; j < 500; ++j) {
      Record r = make_record(0, 1);
      std::memset(r.bytes, 0, kKey0Len + kKey1Len);
      std::snprintf(r.bytes, kKey0Len, "ZZ DOOMED");
      std::snprintf(r.bytes + 31, kKey1Len, "ZZ DOOMED_!!_%09d", serial++);
      if (!t.file->insert(&r)) return false;
    }
    return t.commit().ok();
  };
  for (auto _ : state) {
    if (!t.begin().ok()) return state.SkipWithError("begin failed");
    bool found = t.file->get(&buf, name.data(), 0, 9) && std::strcmp(buf.bytes, "ZZ DOOMED") == 0;
    if (found) {
      t.file->erase();
      t.file->get(nullptr, none.data(), 1, 55);
    }
    if (!t.commit().ok()) return state.SkipWithError(t.file->last_error().ToString().c_str());
    if (!found) {
      state.PauseTiming();
      if (!refill()) return state.SkipWithError(t.file->last_error().ToString().c_str());
      state.ResumeTiming();
    }
  }
  // The file goes back to its size, which the next run checks.
  if (!t.begin().ok()) return;
  while (t.file->get(&buf, name.data(), 0, 9) && std::strcmp(buf.bytes, "ZZ DOOMED") == 0) {
    if (!t.file->erase()) break;
  }
  t.commit();
}

// A call that changes one entry: read at a position, rewrite it, commit.
void BM_UpdateCall(benchmark::State& state, Back back) {
  Target t;
  if (!target(state, back, &t)) return;
  Record buf;
  std::size_t i = 0;
  for (auto _ : state) {
    if (!t.begin().ok()) return state.SkipWithError("begin failed");
    if (t.file->get_at(&buf, t.keys->positions[i++ % t.keys->positions.size()], 0)) {
      buf.bytes[130] = static_cast<char>('0' + i % 10);
      t.file->update(&buf);
    }
    if (!t.commit().ok()) return state.SkipWithError(t.file->last_error().ToString().c_str());
  }
}

// A call that adds one entry: an insert in a transaction of its own, committed without
// waiting for the disk as the host's normal durability does.
void insert_calls(benchmark::State& state, btv::KeyedFile& f, const std::function<Status()>& begin,
                  const std::function<Status()>& commit) {
  static int serial = 0;
  // The PostgreSQL table outlives the run: the run's start keeps its keys apart from the last.
  static const long run = static_cast<long>(std::time(nullptr));
  for (auto _ : state) {
    Record r = make_record(2000000 + serial++, 1000);
    std::snprintf(r.bytes + 31, kKey1Len, "INSERTED %ld %09d", run, serial);
    if (!begin().ok() || !f.insert(&r) || !commit().ok()) {
      state.SkipWithError(f.last_error().ToString().c_str());
      return;
    }
  }
}

void BM_Layer_InsertCall(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "qorzl-btv-bench-inserts.dat";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  Status s = btv::create(path, kReclen, {{0, kKey0Len, true}, {31, kKey1Len, false}});
  std::unique_ptr<btv::File> f;
  if (s.ok()) s = btv::File::open(path, kReclen, {btv::Durability::normal, {}}, &f);
  if (!s.ok()) fail(s.ToString());
  insert_calls(state, *f, [&] { return f->begin(); }, [&] { return f->commit(); });
}

// A table of the bench's own on PostgreSQL, made the first time.
std::unique_ptr<btv::KeyedFile> pg_table(btv::pg::Database* db, const std::string& table) {
  std::unique_ptr<btv::KeyedFile> f;
  Status s = db->open_file(table, kReclen, {}, &f);
  if (!s.ok()) {
    s = db->create(table, kReclen, {{0, kKey0Len, true}, {31, kKey1Len, false}});
    if (s.ok()) s = db->open_file(table, kReclen, {}, &f);
  }
  if (!s.ok()) fail(s.ToString());
  return f;
}

void BM_Pg_InsertCall(benchmark::State& state) {
  btv::pg::Database* db = bench_database(state);
  if (!db) return;
  std::unique_ptr<btv::KeyedFile> f = pg_table(db, "bench_inserts");
  insert_calls(state, *f, [&] { return db->begin(); }, [&] { return db->commit(); });
}

// Records copied in bulk, as a move to PostgreSQL copies them: a thousand in one transaction,
// each insert waited for, or each appended without waiting, counted at the end (which waits
// for every answer) and rolled back, so the table stays as it was. Time per thousand.
void pg_copy(benchmark::State& state, bool append) {
  btv::pg::Database* db = bench_database(state);
  if (!db) return;
  std::unique_ptr<btv::KeyedFile> f = pg_table(db, "bench_copy");
  for (auto _ : state) {
    if (!db->begin().ok()) return state.SkipWithError("begin failed");
    for (int j = 0; j < 1000; ++j) {
      Record r = make_record(j, 10);
      if (append ? !db->append(*f, &r).ok() : !f->insert(&r)) {
        return state.SkipWithError(f->last_error().ToString().c_str());
      }
    }
    if (f->count() != 1000) return state.SkipWithError("the copy did not count 1000");
    db->rollback();
  }
}
void BM_Pg_CopyInserting(benchmark::State& s) { pg_copy(s, false); }
void BM_Pg_CopyAppending(benchmark::State& s) { pg_copy(s, true); }

// The fold of one key as a lookup makes it: a name of ASCII only, and one with letters beyond
// ASCII that goes through the Unicode data.
void fold_one(benchmark::State& state, const char* name) {
  const std::string key = key_buffer(name, kKey0Len);
  std::string out;
  for (auto _ : state) {
    btv::fold_into(&out, key.data(), kKey0Len);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_Fold_Ascii(benchmark::State& s) { fold_one(s, "Plumbing Supplies North"); }
void BM_Fold_BeyondAscii(benchmark::State& s) { fold_one(s, "\xC3\x89mile Plomberie G\xC3\xA9n\xC3\xA9rale"); }

#define SIZES ->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kNanosecond)
// The rows beside each other on both back ends; QORZL_BENCH_SIZES=small keeps to 1,000.
#define BOTH(fn)                                                            \
  BENCHMARK_CAPTURE(fn, sqlite, Back::sqlite)->Apply(sizes)->Unit(benchmark::kNanosecond); \
  BENCHMARK_CAPTURE(fn, pg, Back::postgresql)->Apply(sizes)->Unit(benchmark::kNanosecond)

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000);
  const char* only = std::getenv("QORZL_BENCH_SIZES");
  if (!only || std::strcmp(only, "small") != 0) b->Arg(1000000);
}

BOTH(BM_GetEqual_Key1);
BENCHMARK(BM_Raw_GetEqual_Key1) SIZES;
BOTH(BM_GetEqual_Key0);
BENCHMARK(BM_Raw_GetEqual_Key0) SIZES;
BOTH(BM_GetGreater_Key0);
BENCHMARK(BM_Raw_GetGreater_Key0) SIZES;
BOTH(BM_GetGreaterOrEqual_Key0);
BENCHMARK(BM_Raw_GetGreaterOrEqual_Key0) SIZES;
BOTH(BM_GetFirst_Key0);
BENCHMARK(BM_Raw_GetFirst_Key0) SIZES;
BOTH(BM_QueryEqual_Key1);
BENCHMARK(BM_Raw_QueryEqual_Key1) SIZES;
BOTH(BM_QueryFirst_Key0);
BENCHMARK(BM_Raw_QueryFirst_Key0) SIZES;
BOTH(BM_GetAt_Key0);
BENCHMARK(BM_Raw_GetAt_Key0) SIZES;
BOTH(BM_NextEqual_Key0);
BENCHMARK(BM_Raw_NextEqual_Key0) SIZES;
BENCHMARK(BM_Fold_Ascii);
BENCHMARK(BM_Fold_BeyondAscii);
BOTH(BM_EntryWalkCycle);
BOTH(BM_CategoryWalkCycle);
BOTH(BM_DeleteWalkCycle);
BOTH(BM_UpdateCall);
BENCHMARK(BM_Layer_InsertCall)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Pg_InsertCall)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Pg_CopyInserting)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pg_CopyAppending)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
