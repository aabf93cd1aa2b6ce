// The keyed-file tests run on each back end: a Store makes and opens files in a scratch
// directory (SQLite) or in the test's own fresh database on the test server (PostgreSQL).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "btv/pg.h"
#include "btv_testutil.h"
#include "tests/kit/pg_database.h"

namespace qorzl::btv::testing {

enum class Backend { sqlite, postgresql };

inline std::string backend_name(Backend b) { return b == Backend::sqlite ? "SQLite" : "PostgreSQL"; }
inline void PrintTo(Backend b, std::ostream* os) { *os << backend_name(b); }

inline const auto kBackends = ::testing::Values(Backend::sqlite, Backend::postgresql);

struct BackendName {
  std::string operator()(const ::testing::TestParamInfo<Backend>& info) const {
    return backend_name(info.param);
  }
};

class Store {
 public:
  explicit Store(Backend b) : backend_(b) {
    if (b == Backend::postgresql) db_.emplace();
  }
  Backend backend() const { return backend_; }
  // The test database, on PostgreSQL; null on SQLite.
  test::PgDatabase* pg() { return db_ ? &*db_ : nullptr; }

  Status create(const std::string& name, int reclen = kReclen,
                const std::vector<KeySpec>& keys = {kKey0, kLooseKey1}) {
    if (backend_ == Backend::sqlite) return btv::create(dir_ / name, reclen, keys);
    std::unique_ptr<pg::Database> d;
    Status s = pg::Database::open(db_->conninfo(), {}, &d);
    return s.ok() ? d->create(name, reclen, keys) : s;
  }

  // Opens the file on a connection of its own, as every SQLite File has.
  Status open(const std::string& name, int reclen, const Options& o, std::unique_ptr<KeyedFile>* out) {
    if (backend_ == Backend::sqlite) {
      std::unique_ptr<File> f;
      Status s = File::open(dir_ / name, reclen, o, &f);
      if (s.ok()) *out = std::move(f);
      return s;
    }
    std::unique_ptr<pg::Database> d;
    Status s = pg::Database::open(db_->conninfo(), o, &d);
    return s.ok() ? d->open_file(name, reclen, o, out) : s;
  }

  std::unique_ptr<KeyedFile> open(const std::string& name, const Options& o = {}) {
    std::unique_ptr<KeyedFile> f;
    Status s = open(name, kReclen, o, &f);
    if (!s.ok()) ADD_FAILURE() << s.ToString();
    return f;
  }

  // The SQLite file's path (only on SQLite).
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

 private:
  Backend backend_;
  TempDir dir_;
  std::optional<test::PgDatabase> db_;
};

// In SetUp or a test body: skips a PostgreSQL test with no server named, fails it when its
// database could not be made.
#define QORZL_REQUIRE_STORE(store)                      \
  do {                                                  \
    if (test::PgDatabase* pg_ = (store).pg()) QORZL_REQUIRE_PG(*pg_); \
  } while (0)

}  // namespace qorzl::btv::testing
