// Transactions of the keyed files: a failed write undoes the whole transaction, through the
// fault seam and through SQLite's own refusals (the last position, a lock held elsewhere);
// SQLite's transaction opens only at a file's first read or write.
#include <sqlite3.h>

#include <functional>

#include "backend.h"

namespace qorzl::btv::testing {
namespace {

// A fault seam that refuses one operation, and counts what it was asked.
struct Faults {
  std::string refuse;  // op to refuse; empty: none
  int commits = 0;
  int begins = 0;
  Options options() {
    Options o;
    o.durability = Durability::normal;
    o.fault = [this](std::string_view, std::string_view op) {
      if (op == "commit") ++commits;
      if (op == "begin") ++begins;
      return op == refuse ? Status::IoError("disk full (injected)") : Status::Ok();
    };
    return o;
  }
};

class TransactionsOn : public ::testing::Test {
 protected:
  explicit TransactionsOn(Backend b) : store_(b) {}
  void SetUp() override {
    QORZL_REQUIRE_STORE(store_);
    ASSERT_OK(store_.create(kName));
    f_ = store_.open(kName, faults_.options());
    ASSERT_TRUE(f_);
    kept_ = make_rec("kept", "CAT", "CAT_!!_KEPT");
    insert_all(*f_, {kept_});
  }

  // Every record of the file, in key 0 order, as bytes.
  std::vector<std::string> contents() {
    std::vector<std::string> v;
    EXPECT_OK(f_->scan(0, [&](int32_t, const char* r) { v.emplace_back(r, kReclen); }));
    return v;
  }
  static std::string bytes(const Rec& r) { return std::string(r.bytes, kReclen); }

  // Sets the last position handed out, as an operator could with sqlite3 or psql.
  void set_last_position(int64_t last) {
    if (test::PgDatabase* pg = store_.pg()) {
      std::string why;
      EXPECT_TRUE(pg->exec_here("ALTER TABLE \"" + std::string(kName) +
                           "\" ALTER COLUMN pos RESTART WITH " + std::to_string(last + 1), &why)) << why;
      return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_.path(kName).c_str(), &db), SQLITE_OK);
    std::string sql = "UPDATE sqlite_sequence SET seq = " + std::to_string(last) + " WHERE name = 'records'";
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_free(err);
    sqlite3_close(db);
  }

  static constexpr const char* kName = "qorzlrec";
  Store store_;
  Faults faults_;
  std::unique_ptr<KeyedFile> f_;
  Rec kept_{};
};

class Transactions : public TransactionsOn, public ::testing::WithParamInterface<Backend> {
 protected:
  Transactions() : TransactionsOn(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(On, Transactions, kBackends, BackendName());

// SQLite's locks: one writer per file at a time.
class SqliteTransactions : public TransactionsOn {
 protected:
  SqliteTransactions() : TransactionsOn(Backend::sqlite) {}
};

TEST_P(Transactions, AFailedWriteRollsBackTheWholeTransaction) {
  Rec buf;
  ASSERT_OK(f_->begin());
  Rec added = make_rec("added", "CAT", "CAT_!!_ADDED");
  ASSERT_TRUE(f_->insert(&added));
  ASSERT_TRUE(f_->get(&buf, "CAT_!!_KEPT", 1, 5));
  Rec changed = make_rec("changed", "CAT", "CAT_!!_KEPT");
  ASSERT_TRUE(f_->update(&changed));

  faults_.refuse = "delete";
  ASSERT_TRUE(f_->get(&buf, "CAT_!!_ADDED", 1, 5));
  EXPECT_FALSE(f_->erase());
  EXPECT_TRUE(f_->failed());
  EXPECT_EQ(f_->position(), 0) << "the current record may be one the rollback took away";
  const std::string msg = f_->last_error().message();
  EXPECT_NE(msg.find(f_->name()), std::string::npos) << msg;
  EXPECT_NE(msg.find("delete"), std::string::npos) << msg;
  EXPECT_NE(msg.find("disk full (injected)"), std::string::npos) << msg;

  // The rest of the call sees the file as it was, and cannot write on top of the loss.
  faults_.refuse.clear();
  EXPECT_FALSE(f_->get(&buf, "CAT_!!_ADDED", 1, 5));
  ASSERT_TRUE(f_->get(&buf, "CAT_!!_KEPT", 1, 5));
  EXPECT_EQ(tag_of(buf), "kept");
  Rec later = make_rec("later", "DOG", "DOG_!!_LATER");
  EXPECT_FALSE(f_->insert(&later));
  EXPECT_FALSE(f_->update(&later));
  EXPECT_EQ(f_->last_error().message(), msg) << "the first failure stays the reason";

  Status s = f_->commit();
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), msg);
  EXPECT_EQ(contents(), std::vector<std::string>{bytes(kept_)});

  // The next transaction starts clean.
  ASSERT_OK(f_->begin());
  EXPECT_FALSE(f_->failed());
  ASSERT_TRUE(f_->insert(&later));
  ASSERT_OK(f_->commit());
  EXPECT_EQ(f_->count(), 2);
}

TEST_P(Transactions, ARefusedCommitKeepsNothing) {
  faults_.refuse = "commit";
  ASSERT_OK(f_->begin());
  Rec added = make_rec("added", "CAT", "CAT_!!_ADDED");
  ASSERT_TRUE(f_->insert(&added));
  Status s = f_->commit();
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("commit"), std::string::npos) << s.message();
  EXPECT_EQ(contents(), std::vector<std::string>{bytes(kept_)});

  // A call that only read has nothing to commit, and no commit to refuse.
  int asked = faults_.commits;
  Rec buf;
  ASSERT_OK(f_->begin());
  ASSERT_TRUE(f_->get(&buf, "CAT", 0, 5));
  EXPECT_OK(f_->commit());
  EXPECT_EQ(faults_.commits, asked);
}

TEST_P(Transactions, AWriteWithoutACurrentRecordFailsTheTransaction) {
  // The module reads by position and then updates; when the read found nothing the change is
  // lost, and the call must say so rather than commit the rest of it.
  Rec buf;
  ASSERT_TRUE(f_->get(&buf, "CAT", 0, 5));
  int32_t gone = f_->position();
  ASSERT_TRUE(f_->erase());

  for (const char* op : {"update", "delete"}) {
    SCOPED_TRACE(op);
    ASSERT_OK(f_->begin());
    Rec added = make_rec("added", "DOG", "DOG_!!_ADDED");
    ASSERT_TRUE(f_->insert(&added));
    EXPECT_FALSE(f_->get_at(&buf, gone, 0));
    EXPECT_FALSE(std::string(op) == "update" ? f_->update(&added) : f_->erase());
    Status s = f_->commit();
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find(op), std::string::npos) << s.message();
    EXPECT_NE(s.message().find("no current record"), std::string::npos) << s.message();
    EXPECT_EQ(f_->count(), 0);
  }
}

TEST_P(Transactions, RollbackUndoesEveryWrite) {
  Rec buf;
  ASSERT_OK(f_->begin());
  Rec added = make_rec("added", "CAT", "CAT_!!_ADDED");
  ASSERT_TRUE(f_->insert(&added));
  ASSERT_TRUE(f_->get(&buf, "CAT_!!_KEPT", 1, 5));
  ASSERT_TRUE(f_->erase());
  f_->rollback();
  EXPECT_EQ(f_->position(), 0);
  EXPECT_FALSE(f_->failed());
  EXPECT_EQ(contents(), std::vector<std::string>{bytes(kept_)});
  EXPECT_OK(f_->commit()) << "nothing is open after a rollback";
}

// The observer gets the record a delete removed as it stood at the delete: as this call
// read or rewrote it, or as another connection left it since an earlier call read it.
TEST_P(Transactions, TheObserverIsToldTheRecordADeleteRemovedAsItStood) {
  struct Case {
    const char* name;
    bool rewrite_first;  // this call updates the record before it deletes it
    bool earlier_call;   // the record was read in an earlier call, and changed elsewhere since
    const char* told;    // the tag of the record told
  };
  const Case cases[] = {
      {"read in this call", false, false, "kept"},
      {"rewritten in this call", true, false, "mine"},
      {"read before and changed elsewhere", false, true, "theirs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> told;
    Options o;
    o.written = [&](std::string_view, std::string_view op, std::string_view rec) {
      if (op == "delete") told.push_back(tag_of(*reinterpret_cast<const Rec*>(rec.data())));
    };
    auto f = store_.open(kName, o);
    auto other = store_.open(kName);
    ASSERT_TRUE(f && other);
    Rec buf;
    if (c.earlier_call) {
      ASSERT_OK(f->begin());
      ASSERT_TRUE(f->get(&buf, "CAT_!!_KEPT", 1, 5));
      ASSERT_OK(f->commit());
      ASSERT_TRUE(other->get(&buf, "CAT_!!_KEPT", 1, 5));
      Rec theirs = make_rec("theirs", "CAT", "CAT_!!_KEPT");
      ASSERT_TRUE(other->update(&theirs)) << other->last_error().ToString();
      ASSERT_OK(f->begin());
    } else {
      ASSERT_OK(f->begin());
      ASSERT_TRUE(f->get(&buf, "CAT_!!_KEPT", 1, 5));
    }
    if (c.rewrite_first) {
      Rec mine = make_rec("mine", "CAT", "CAT_!!_KEPT");
      ASSERT_TRUE(f->update(&mine));
    }
    ASSERT_TRUE(f->erase());
    ASSERT_OK(f->commit());
    EXPECT_EQ(told, std::vector<std::string>{c.told});
    EXPECT_EQ(other->count(), 0);
    ASSERT_TRUE(other->insert(&kept_));
  }
}

TEST_P(Transactions, WritesOutsideATransactionCommitOnTheirOwn) {
  Rec added = make_rec("added", "CAT", "CAT_!!_ADDED");
  ASSERT_TRUE(f_->insert(&added));
  auto other = store_.open(kName);  // a second connection sees only what is committed
  ASSERT_TRUE(other);
  EXPECT_EQ(other->count(), 2);

  faults_.refuse = "commit";
  Rec refused = make_rec("refused", "CAT", "CAT_!!_REFUSED");
  EXPECT_FALSE(f_->insert(&refused));
  EXPECT_NE(f_->last_error().message().find("commit"), std::string::npos);
  EXPECT_EQ(other->count(), 2);
  EXPECT_EQ(f_->count(), 2);
}

TEST_P(Transactions, TheServerIsAskedToBeginOnlyAtTheFirstReadOrWrite) {
  Rec buf;
  Rec added = make_rec("added", "DOG", "DOG_!!_ADDED");
  struct Case {
    const char* name;
    std::function<void(KeyedFile&)> call;
    int begins;
  };
  const Case cases[] = {
      {"touches nothing", [](KeyedFile&) {}, 0},
      {"reads", [&](KeyedFile& f) {
         f.get(&buf, "CAT", 0, 5);
         f.next_equal(&buf);
         f.get_at(&buf, f.position(), 1);
       }, 1},
      {"misses", [&](KeyedFile& f) { f.get(&buf, "NONE", 0, 5); }, 1},
      {"reads, then writes", [&](KeyedFile& f) {
         f.get(&buf, "CAT", 0, 5);
         f.insert(&added);
         f.get(&buf, "DOG", 0, 5);
         f.erase();
       }, 1},
      {"writes, then reads", [&](KeyedFile& f) {
         f.insert(&added);
         f.get(&buf, "DOG", 0, 5);
         f.erase();
       }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faults_.begins = 0;
    ASSERT_OK(f_->begin());
    c.call(*f_);
    EXPECT_FALSE(f_->failed()) << f_->last_error().ToString();
    EXPECT_OK(f_->commit());
    EXPECT_EQ(faults_.begins, c.begins);
    f_->rollback();
    EXPECT_EQ(faults_.begins, c.begins) << "a rollback after the commit opens nothing";
  }
  EXPECT_EQ(contents(), std::vector<std::string>{bytes(kept_)});

  // Outside a transaction each read stands alone, and each write is its own transaction.
  faults_.begins = 0;
  ASSERT_TRUE(f_->get(&buf, "CAT", 0, 5));
  EXPECT_EQ(faults_.begins, 0);
  ASSERT_TRUE(f_->insert(&added));
  EXPECT_EQ(faults_.begins, 1);
}

TEST_P(Transactions, AReadOnlyTransactionKeepsTheCurrentRecordAndAsksNoCommit) {
  Rec buf;
  ASSERT_OK(f_->begin());
  ASSERT_TRUE(f_->get(&buf, "CAT_!!_KEPT", 1, 5));
  const int32_t pos = f_->position();
  const int asked = faults_.commits;
  EXPECT_OK(f_->commit());
  EXPECT_EQ(faults_.commits, asked);
  EXPECT_EQ(f_->position(), pos) << "a walk steps on from the record it read";
  ASSERT_OK(f_->begin());
  EXPECT_FALSE(f_->next_equal(&buf));
  f_->rollback();
  EXPECT_EQ(f_->position(), pos);
}

TEST_P(Transactions, TheReadsOfOneTransactionSeeOneState) {
  auto other = store_.open(kName);
  ASSERT_TRUE(other);
  Rec buf;
  ASSERT_OK(f_->begin());
  ASSERT_TRUE(f_->get(&buf, "CAT", 0, 5));
  Rec elsewhere = make_rec("elsewhere", "CAT", "CAT_!!_ELSEWHERE");
  ASSERT_TRUE(other->insert(&elsewhere)) << other->last_error().ToString();
  EXPECT_FALSE(f_->next_equal(&buf)) << "a write committed meanwhile shows only afterwards";

  // On SQLite a write resting on what the transaction read fails, and nothing of it is kept.
  // PostgreSQL fails only a write to a row changed meanwhile (PgSessions tests that).
  if (GetParam() != Backend::sqlite) {
    EXPECT_OK(f_->commit());
    return;
  }
  Rec added = make_rec("added", "DOG", "DOG_!!_ADDED");
  EXPECT_FALSE(f_->insert(&added));
  Status s = f_->commit();
  EXPECT_EQ(s.code(), Status::Code::busy) << s.ToString();
  EXPECT_EQ(f_->count(), 2);
  ASSERT_TRUE(f_->get(&buf, "CAT_!!_ELSEWHERE", 1, 5));
}

TEST_P(Transactions, ARefusedBeginFailsTheReadThatAskedAndTheTransaction) {
  Rec buf;
  faults_.refuse = "begin";
  ASSERT_OK(f_->begin());
  EXPECT_FALSE(f_->get(&buf, "CAT", 0, 5));
  EXPECT_TRUE(f_->failed_reading());
  Rec added = make_rec("added", "DOG", "DOG_!!_ADDED");
  EXPECT_FALSE(f_->insert(&added)) << "nothing is written on top of a failed read";
  Status s = f_->commit();
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("disk full (injected)"), std::string::npos) << s.message();
  EXPECT_NE(s.message().find(f_->name()), std::string::npos) << s.message();

  faults_.refuse.clear();
  ASSERT_OK(f_->begin());
  EXPECT_TRUE(f_->get(&buf, "CAT", 0, 5));
  EXPECT_OK(f_->commit());
  EXPECT_EQ(contents(), std::vector<std::string>{bytes(kept_)});
}

TEST_P(Transactions, BeginRefusesWhileOneIsOpen) {
  ASSERT_OK(f_->begin());
  Status s = f_->begin();
  EXPECT_EQ(s.code(), Status::Code::invalid);
  EXPECT_NE(s.message().find(f_->name()), std::string::npos);
  EXPECT_OK(f_->commit());
}

TEST_P(Transactions, AnInsertPastTheLastPositionFailsCleanly) {
  set_last_position(2147483646);
  Rec last = make_rec("last", "CAT", "CAT_!!_LAST");
  ASSERT_TRUE(f_->insert(&last)) << f_->last_error().ToString();
  EXPECT_EQ(f_->position(), 2147483647);

  Rec beyond = make_rec("beyond", "CAT", "CAT_!!_BEYOND");
  EXPECT_FALSE(f_->insert(&beyond));
  std::string msg = f_->last_error().message();
  EXPECT_NE(msg.find("insert"), std::string::npos) << msg;
  EXPECT_NE(msg.find("2147483647"), std::string::npos) << msg;

  // Inside a transaction it takes the transaction's other writes with it; freeing the last
  // position does not make it usable again.
  Rec buf;
  ASSERT_OK(f_->begin());
  ASSERT_TRUE(f_->get(&buf, "CAT_!!_LAST", 1, 5));
  ASSERT_TRUE(f_->erase());
  EXPECT_FALSE(f_->insert(&beyond));
  EXPECT_FALSE(f_->commit().ok());
  EXPECT_EQ(f_->count(), 2);
  ASSERT_TRUE(f_->get(&buf, "CAT_!!_LAST", 1, 5));
  EXPECT_EQ(f_->position(), 2147483647);
}

TEST_F(SqliteTransactions, AReaderBesideDoesNotStopWritesButAWriterDoes) {
  sqlite3* tool = nullptr;
  ASSERT_EQ(sqlite3_open(store_.path(kName).c_str(), &tool), SQLITE_OK);
  auto sql = [&](const char* s) { return sqlite3_exec(tool, s, nullptr, nullptr, nullptr); };

  // A reading tool holds a snapshot open while the host commits.
  ASSERT_EQ(sql("BEGIN; SELECT count(*) FROM records;"), SQLITE_OK);
  ASSERT_OK(f_->begin());
  Rec added = make_rec("added", "CAT", "CAT_!!_ADDED");
  ASSERT_TRUE(f_->insert(&added)) << f_->last_error().ToString();
  EXPECT_OK(f_->commit());
  ASSERT_EQ(sql("COMMIT"), SQLITE_OK);

  // A writer that keeps its lock past the busy timeout makes the write fail as busy.
  Options quick = faults_.options();
  quick.busy_timeout = std::chrono::milliseconds(1);
  auto g = store_.open(kName, quick);
  ASSERT_TRUE(g);
  ASSERT_EQ(sql("BEGIN IMMEDIATE"), SQLITE_OK);
  ASSERT_OK(g->begin());
  EXPECT_FALSE(g->insert(&added));
  Status s = g->commit();
  EXPECT_EQ(s.code(), Status::Code::busy) << s.ToString();
  EXPECT_NE(s.message().find(f_->name()), std::string::npos) << s.message();
  ASSERT_EQ(sql("ROLLBACK"), SQLITE_OK);
  sqlite3_close(tool);

  ASSERT_OK(g->begin());
  EXPECT_TRUE(g->insert(&added)) << g->last_error().ToString();
  EXPECT_OK(g->commit());
  EXPECT_EQ(g->count(), 3);
}

}  // namespace
}  // namespace qorzl::btv::testing
