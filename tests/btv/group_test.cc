// Calls held in one open transaction: a failing call undoes only itself, SQLite's own rollback
// of the whole transaction is reported, one commit (and one sync) takes every held call, and
// other connections see nothing held until then.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "btv_testutil.h"

namespace qorzl::btv::testing {
namespace {

// What reached the seam, and one operation it refuses while armed.
struct Seam {
  std::vector<std::string> ops;  // "begin", "commit" and "sync", in order
  std::string refuse;
  Options options() {
    Options o;
    o.fault = [this](std::string_view, std::string_view op) {
      if (op == "begin" || op == "commit" || op == "sync") ops.emplace_back(op);
      return op == refuse ? Status::IoError("refused (injected)") : Status::Ok();
    };
    return o;
  }
};

class Held : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(make_entry_file(path_));
    f_ = open_file(path_, seam_.options());
    ASSERT_TRUE(f_);
  }
  // One call that inserts the record tagged tag and holds it.
  void held_insert(const std::string& tag) {
    Rec r = make_rec(tag, "CAT", "CAT_!!_" + tag);
    ASSERT_OK(f_->begin());
    ASSERT_TRUE(f_->insert(&r)) << f_->last_error().ToString();
    ASSERT_OK(f_->commit(Durability::held));
  }
  // The records a second connection reads: what is committed.
  std::vector<std::string> committed() {
    auto reader = open_file(path_);
    return reader ? tags_in_order(*reader, 1) : std::vector<std::string>{};
  }
  TempDir dir_;
  std::filesystem::path path_ = dir_ / "f.dat";
  Seam seam_;
  std::unique_ptr<File> f_;
};

// How the third call fails after two held ones.
struct Failing {
  const char* name;
  const char* refuse;  // the seam's refusal, or null for the call's own rollback()
  bool reads;          // the call reads before it writes
};

void PrintTo(const Failing& c, std::ostream* os) { *os << c.name; }

class AfterHeldCalls : public Held, public ::testing::WithParamInterface<Failing> {};

TEST_P(AfterHeldCalls, AFailingCallUndoesItselfAndKeepsTheHeldOnes) {
  const Failing& c = GetParam();
  held_insert("a");
  held_insert("b");
  ASSERT_TRUE(f_->holding());
  ASSERT_OK(f_->begin());
  if (c.refuse) seam_.refuse = c.refuse;
  Rec buf;
  if (c.reads) f_->get(&buf, "CAT", 0, 12);
  Rec r = make_rec("c", "CAT", "CAT_!!_c");
  f_->insert(&r);
  f_->insert(&r);  // a duplicate composite key is stored too: two writes to undo
  seam_.refuse.clear();
  if (c.refuse) {
    EXPECT_FALSE(f_->commit(Durability::held).ok());
  } else {
    f_->rollback();
  }
  EXPECT_FALSE(f_->lost_held());
  EXPECT_TRUE(f_->holding());
  EXPECT_EQ(tags_in_order(*f_, 1), (std::vector<std::string>{"a", "b"}));
  ASSERT_OK(f_->commit(Durability::full));
  EXPECT_FALSE(f_->holding());
  EXPECT_EQ(committed(), (std::vector<std::string>{"a", "b"}));
}

const Failing kFailing[] = {
    {"ARefusedWrite", "insert", false},
    {"ARefusedWriteAfterARead", "insert", true},
    {"ARefusedSavepoint", "begin", false},
    {"ARefusedRead", "begin", true},
    {"ItsOwnRollback", nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(Held, AfterHeldCalls, ::testing::ValuesIn(kFailing),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Held, OtherConnectionsSeeNothingHeldUntilTheCommit) {
  held_insert("a");
  held_insert("b");
  EXPECT_TRUE(committed().empty());
  ASSERT_OK(f_->commit(Durability::normal));  // outside a call: the held calls alone
  EXPECT_EQ(committed(), (std::vector<std::string>{"a", "b"}));
}

// What reaches the disk when held calls are committed, by the way they are committed.
struct Commit {
  const char* name;
  bool in_call;  // by the next call's commit, else by a commit outside any call
  Durability durability;
  std::vector<std::string> ops;  // after the held calls' own "begin" and "begin"
  bool unsynced;
};

void PrintTo(const Commit& c, std::ostream* os) { *os << c.name; }

class CommittingHeldCalls : public Held, public ::testing::WithParamInterface<Commit> {};

TEST_P(CommittingHeldCalls, OneCommitTakesThemAll) {
  const Commit& c = GetParam();
  held_insert("a");
  held_insert("b");
  EXPECT_EQ(seam_.ops, (std::vector<std::string>{"begin", "begin"})) << "a held call committed";
  seam_.ops.clear();
  if (c.in_call) {
    ASSERT_OK(f_->begin());
    Rec buf;
    ASSERT_TRUE(f_->get(&buf, "CAT", 0, 12));  // a call that only reads
    ASSERT_OK(f_->commit(c.durability));
  } else {
    ASSERT_OK(f_->commit(c.durability));
  }
  EXPECT_EQ(seam_.ops, c.ops);
  EXPECT_EQ(f_->unsynced(), c.unsynced);
  EXPECT_FALSE(f_->holding());
  EXPECT_EQ(committed(), (std::vector<std::string>{"a", "b"}));
  EXPECT_OK(f_->sync());
  EXPECT_FALSE(f_->unsynced());
}

const Commit kCommits[] = {
    {"FullOutsideACall", false, Durability::full, {"commit", "sync"}, false},
    {"NormalOutsideACall", false, Durability::normal, {"commit"}, true},
    {"FullByAReadingCall", true, Durability::full, {"begin", "commit", "sync"}, false},
    {"NormalByAReadingCall", true, Durability::normal, {"begin", "commit"}, true},
};

INSTANTIATE_TEST_SUITE_P(Held, CommittingHeldCalls, ::testing::ValuesIn(kCommits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Held, ARefusedCommitUndoesEveryHeldCall) {
  held_insert("a");
  held_insert("b");
  seam_.refuse = "commit";
  EXPECT_FALSE(f_->commit(Durability::full).ok());
  seam_.refuse.clear();
  EXPECT_FALSE(f_->holding());
  EXPECT_TRUE(tags_in_order(*f_, 1).empty());
  EXPECT_TRUE(committed().empty());
}

TEST_F(Held, NothingIsSyncedWhileCallsAreHeldAndRollbackHeldDropsThem) {
  held_insert("a");
  EXPECT_EQ(f_->sync().code(), Status::Code::invalid);
  f_->rollback_held();
  EXPECT_FALSE(f_->holding());
  EXPECT_TRUE(tags_in_order(*f_, 1).empty());
  held_insert("b");  // the file takes calls again
  ASSERT_OK(f_->commit(Durability::full));
  EXPECT_EQ(committed(), (std::vector<std::string>{"b"}));
}

TEST_F(Held, ACallThatOnlyReadsHoldsNothing) {
  insert_all(*f_, {make_rec("a", "CAT", "CAT_!!_a")});
  ASSERT_OK(f_->begin());
  Rec buf;
  ASSERT_TRUE(f_->get(&buf, "CAT", 0, 12));
  ASSERT_OK(f_->commit(Durability::held));
  EXPECT_FALSE(f_->holding());
  EXPECT_OK(f_->sync());
}

// ---- SQLite's own rollback -------------------------------------------------------------

// The default VFS, wrapped: reads of a database file (not its log) fail while armed. An I/O
// error makes SQLite roll back the whole transaction on its own.
struct FailingReads {
  static inline bool armed = false;
  static inline sqlite3_vfs* base = nullptr;
  static inline sqlite3_vfs vfs{};
  static inline sqlite3_io_methods methods{};
  static inline const sqlite3_io_methods* base_methods = nullptr;

  struct Wrapped {
    sqlite3_file file;  // first, so SQLite's pointer is ours
    sqlite3_file* real;
    bool main_db;
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<Wrapped*>(f)->real; }

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out) {
    auto* w = reinterpret_cast<Wrapped*>(f);
    w->real = static_cast<sqlite3_file*>(sqlite3_malloc(base->szOsFile));
    if (!w->real) return SQLITE_NOMEM;
    w->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    std::memset(w->real, 0, static_cast<std::size_t>(base->szOsFile));
    int rc = base->xOpen(base, name, w->real, flags, out);
    if (rc != SQLITE_OK || !w->real->pMethods) {
      sqlite3_free(w->real);
      w->file.pMethods = nullptr;
      return rc;
    }
    base_methods = w->real->pMethods;
    methods = *base_methods;
    methods.xClose = [](sqlite3_file* f) {
      int rc = real(f)->pMethods->xClose(real(f));
      sqlite3_free(real(f));
      return rc;
    };
    methods.xRead = [](sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
      if (armed && reinterpret_cast<Wrapped*>(f)->main_db) return SQLITE_IOERR_READ;
      return real(f)->pMethods->xRead(real(f), buf, n, off);
    };
    methods.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return real(f)->pMethods->xWrite(real(f), b, n, o);
    };
    methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
      return real(f)->pMethods->xTruncate(real(f), n);
    };
    methods.xSync = [](sqlite3_file* f, int fl) { return real(f)->pMethods->xSync(real(f), fl); };
    methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
      return real(f)->pMethods->xFileSize(real(f), n);
    };
    methods.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    methods.xUnlock = [](sqlite3_file* f, int l) {
      return real(f)->pMethods->xUnlock(real(f), l);
    };
    methods.xCheckReservedLock = [](sqlite3_file* f, int* r) {
      return real(f)->pMethods->xCheckReservedLock(real(f), r);
    };
    methods.xFileControl = [](sqlite3_file* f, int op, void* a) {
      return real(f)->pMethods->xFileControl(real(f), op, a);
    };
    methods.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    methods.xShmMap = [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
      return real(f)->pMethods->xShmMap(real(f), pg, sz, ext, p);
    };
    methods.xShmLock = [](sqlite3_file* f, int off, int n, int fl) {
      return real(f)->pMethods->xShmLock(real(f), off, n, fl);
    };
    methods.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    methods.xShmUnmap = [](sqlite3_file* f, int del) {
      return real(f)->pMethods->xShmUnmap(real(f), del);
    };
    methods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      return real(f)->pMethods->xFetch(real(f), o, n, p);
    };
    methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return real(f)->pMethods->xUnfetch(real(f), o, p);
    };
    f->pMethods = &methods;
    return SQLITE_OK;
  }

  // Made the default for the length of a test, so every file opened meanwhile goes through it.
  FailingReads() {
    base = sqlite3_vfs_find(nullptr);
    vfs = *base;
    vfs.zName = "qorzl-failing-reads";
    vfs.szOsFile = static_cast<int>(sizeof(Wrapped));
    vfs.xOpen = open;
    sqlite3_vfs_register(&vfs, 1);
  }
  ~FailingReads() {
    armed = false;
    sqlite3_vfs_unregister(&vfs);
    sqlite3_vfs_register(base, 1);
  }
};

TEST(HeldLost, SQLitesOwnRollbackOfTheHeldCallsIsReported) {
  FailingReads vfs;
  TempDir dir;
  const auto path = dir / "f.dat";
  ASSERT_OK(make_entry_file(path));
  {
    // Enough records that the far end of the file lies on pages a fresh connection has not read.
    auto f = open_file(path);
    ASSERT_TRUE(f);
    std::vector<Rec> recs;
    for (int i = 0; i < 2000; ++i) {
      const std::string t = "r" + std::to_string(10000 + i);
      recs.push_back(make_rec(t, "CAT" + std::to_string(10000 + i), "K_" + t));
    }
    insert_all(*f, recs);
  }
  auto f = open_file(path);
  ASSERT_TRUE(f);
  ASSERT_OK(f->begin());
  Rec r = make_rec("held", "AAA", "AAA");
  ASSERT_TRUE(f->insert(&r));
  ASSERT_OK(f->commit(Durability::held));
  ASSERT_TRUE(f->holding());

  ASSERT_OK(f->begin());
  FailingReads::armed = true;
  Rec buf;
  EXPECT_FALSE(f->get(&buf, "CAT11999", 0, 5));
  FailingReads::armed = false;
  const Status s = f->commit(Durability::held);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(f->lost_held());
  EXPECT_FALSE(f->holding());
  EXPECT_NE(s.message().find("lost too"), std::string::npos) << s.message();
  EXPECT_EQ(f->count(), 2000) << "the held insert is gone";

  // The file goes on: the next call neither holds nor loses anything.
  ASSERT_OK(f->begin());
  EXPECT_FALSE(f->lost_held());
  ASSERT_TRUE(f->insert(&r));
  ASSERT_OK(f->commit(Durability::full));
  EXPECT_EQ(f->count(), 2001);
}

}  // namespace
}  // namespace qorzl::btv::testing
