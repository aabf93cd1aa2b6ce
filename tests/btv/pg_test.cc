// What only the PostgreSQL back end has: files sharing one connection and one transaction,
// other sessions beside it, a connection lost mid-call and the reconnect after it.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "backend.h"
#include "silent_link.h"

namespace qorzl::btv::testing {
namespace {

// Gives a test its own database with two files, cats and entries, open on the one connection of
// main_; cats starts with one committed record, "kept", and entries starts empty. Tests write
// through main_ and look at the result through beside(), which shows what another session can see.
// The files have no transaction of their own here: begin and commit go through main_ and cover
// both.
class PgSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    QORZL_REQUIRE_PG(db_);
    // The connection string carries a password (the test server ignores it): no message may.
    conninfo_ = db_.conninfo() + " password=" + kSecret;
    ASSERT_OK(open(&main_));
    ASSERT_OK(main_->create("cats", kReclen, {kKey0, kLooseKey1}));
    ASSERT_OK(main_->create("entries", kReclen, {kKey0, kLooseKey1}));
    ASSERT_OK(main_->open_file("cats", kReclen, {}, &cats_));
    ASSERT_OK(main_->open_file("entries", kReclen, {}, &entries_));
    kept_ = make_rec("kept", "CAT", "CAT_!!_KEPT");
    ASSERT_TRUE(cats_->insert(&kept_)) << cats_->last_error().ToString();
  }

  Status open(std::unique_ptr<pg::Database>* out) { return pg::Database::open(conninfo_, {}, out); }
  // A second host's view: its own connection.
  std::unique_ptr<KeyedFile> beside(const std::string& file) {
    // Only the file is returned, and d is destroyed here, so the file must keep its connection
    // working without the Database object. On a failure f stays null and the test runs on, which
    // is why callers that keep the pointer assert it first.
    std::unique_ptr<pg::Database> d;
    std::unique_ptr<KeyedFile> f;
    Status s = open(&d);
    if (s.ok()) s = d->open_file(file, kReclen, {}, &f);
    EXPECT_OK(s);
    return f;
  }
  static void expect_no_secret(const Status& s) {
    EXPECT_EQ(s.message().find(kSecret), std::string::npos) << s.message();
  }

  static constexpr const char* kSecret = "sekrit-word";
  // Members are destroyed in reverse order: the files first, then main_, and the database last,
  // once the fixture's own users of it are gone.
  test::PgDatabase db_;
  std::string conninfo_;
  std::unique_ptr<pg::Database> main_;
  std::unique_ptr<KeyedFile> cats_, entries_;
  Rec kept_{};
};

TEST_F(PgSessions, OneTransactionSpansTheFilesOfADatabase) {
  auto other_cats = beside("cats");
  auto other_entries = beside("entries");
  ASSERT_TRUE(other_cats && other_entries);
  Rec cat = make_rec("dog", "DOG", "DOG_!!_");
  Rec entry = make_rec("rex", "DOG", "DOG_!!_REX");

  ASSERT_OK(main_->begin());
  ASSERT_TRUE(cats_->insert(&cat));
  ASSERT_TRUE(entries_->insert(&entry));
  // The refusal leaves the open transaction unharmed: the commit below still keeps both inserts.
  EXPECT_EQ(cats_->begin().code(), Status::Code::invalid) << "a file's begin is the database's";
  EXPECT_EQ(other_cats->count(), 1) << "another session sees nothing before the commit";
  EXPECT_EQ(other_entries->count(), 0);
  ASSERT_OK(main_->commit());
  EXPECT_EQ(other_cats->count(), 2);
  EXPECT_EQ(other_entries->count(), 1);
  std::unique_ptr<KeyedFile> again;  // a file opened twice on one connection
  ASSERT_OK(main_->open_file("cats", kReclen, {}, &again));
  EXPECT_EQ(again->count(), 2) << again->last_error().ToString();

  // A failure in one file undoes the other's writes too, and ends both files' currency.
  Rec buf;
  ASSERT_OK(main_->begin());
  ASSERT_TRUE(cats_->insert(&cat));
  // The get gives entries_ a current record, so the update below fails for its null record and not
  // for want of a record to change.
  ASSERT_TRUE(entries_->get(&buf, "DOG_!!_REX", 1, 5));
  EXPECT_FALSE(entries_->update(nullptr));
  EXPECT_TRUE(cats_->failed());
  EXPECT_EQ(cats_->position(), 0);
  EXPECT_FALSE(main_->commit().ok());
  // The two are "kept" and the first "dog"; the second "dog", inserted in the failed call, is gone
  // although the error arose in entries_.
  EXPECT_EQ(other_cats->count(), 2);
}

TEST_F(PgSessions, HoldingACallIsRefusedAndUndoesItsWrites) {
  auto other = beside("cats");
  ASSERT_TRUE(other);
  Rec cat = make_rec("dog", "DOG", "DOG_!!_");
  ASSERT_OK(main_->begin());
  ASSERT_TRUE(cats_->insert(&cat));
  // The refused commit also ends the transaction: the next begin succeeds with no rollback between
  // them.
  EXPECT_EQ(main_->commit(Durability::held).code(), Status::Code::invalid);
  EXPECT_EQ(other->count(), 1) << "nothing of the refused call is kept";
  ASSERT_OK(main_->begin());
  EXPECT_EQ(cats_->count(), 1) << "nor left open in the next call";
  ASSERT_OK(main_->commit());
}

TEST_F(PgSessions, AWriteOverARowChangedSinceTheCallsFirstReadFailsAsBusy) {
  auto other = beside("cats");
  ASSERT_TRUE(other);
  Rec buf;
  ASSERT_OK(main_->begin());
  ASSERT_TRUE(cats_->get(&buf, "CAT_!!_KEPT", 1, 5));
  ASSERT_TRUE(other->get(&buf, "CAT_!!_KEPT", 1, 5));
  Rec theirs = make_rec("theirs", "CAT", "CAT_!!_KEPT");
  ASSERT_TRUE(other->update(&theirs)) << other->last_error().ToString();
  // The update goes out with the call's next round, here its commit, which it fails.
  Rec ours = make_rec("ours", "CAT", "CAT_!!_KEPT");
  cats_->update(&ours);
  Status s = main_->commit();
  EXPECT_EQ(s.code(), Status::Code::busy) << s.ToString();
  EXPECT_NE(s.message().find("cats: update"), std::string::npos) << s.message();
  ASSERT_TRUE(cats_->get(&buf, "CAT_!!_KEPT", 1, 5));
  EXPECT_EQ(tag_of(buf), "theirs");
}

TEST_F(PgSessions, AConnectionLostMidCallFailsItAndTheNextBeginReconnects) {
  Rec buf;
  ASSERT_OK(main_->begin());
  Rec lost = make_rec("lost", "DOG", "DOG_!!_LOST");
  ASSERT_TRUE(cats_->insert(&lost));
  // Exactly one session is cut because both files share main_'s connection; a file opened with
  // beside() before this line would raise the count.
  ASSERT_EQ(db_.end_sessions(), 1);

  EXPECT_FALSE(cats_->get(&buf, "CAT_!!_KEPT", 1, 5));
  EXPECT_TRUE(cats_->failed());
  EXPECT_EQ(cats_->position(), 0) << "the record it inserted went with the connection";
  // entries_ has made no call since the loss, yet it refuses as well, since the failure belongs to
  // the transaction both files share.
  EXPECT_FALSE(entries_->insert(&lost)) << "nothing is written on top of the loss";
  Status s = main_->commit();
  EXPECT_EQ(s.code(), Status::Code::io_error) << s.ToString();
  EXPECT_NE(s.message().find(db_.name()), std::string::npos) << s.message();
  expect_no_secret(s);
  EXPECT_FALSE(main_->connected());

  // The same cats_ and entries_ objects work again after this begin; they need not be reopened.
  // The insert of "lost" was never committed, so its key is not found and the record can be added
  // to entries afterwards.
  ASSERT_OK(main_->begin());
  EXPECT_TRUE(main_->connected());
  EXPECT_TRUE(cats_->get(&buf, "CAT_!!_KEPT", 1, 5)) << cats_->last_error().ToString();
  EXPECT_FALSE(cats_->get(&buf, "DOG_!!_LOST", 1, 5));
  ASSERT_TRUE(entries_->insert(&lost)) << entries_->last_error().ToString();
  ASSERT_OK(main_->commit());
  EXPECT_EQ(beside("entries")->count(), 1);
}

// A server restarted between two calls closed the connection while nothing was asked of it:
// the next call takes up a new one at once rather than fail on the dead one.
TEST_F(PgSessions, AConnectionEndedBetweenCallsIsTakenUpAgainByTheNextCall) {
  Rec buf;
  ASSERT_OK(main_->begin());
  EXPECT_TRUE(cats_->get(&buf, "CAT_!!_KEPT", 1, 5)) << cats_->last_error().ToString();
  ASSERT_OK(main_->commit());
  ASSERT_EQ(db_.end_sessions(), 1);

  ASSERT_OK(main_->begin());
  EXPECT_TRUE(cats_->get(&buf, "CAT_!!_KEPT", 1, 5)) << cats_->last_error().ToString();
  EXPECT_FALSE(cats_->failed());
  EXPECT_OK(main_->commit());
  EXPECT_TRUE(main_->connected());
}

// A key without duplicates holds a unique index: between sessions the module's look before it
// adds is no longer enough, so the server refuses the second of two adds, by the folded key.
TEST_F(PgSessions, AKeyWithoutDuplicatesRefusesTheSecondAddEvenFromAnotherSession) {
  ASSERT_OK(main_->create("unique", kReclen, {kKey0, kKey1}));
  std::unique_ptr<KeyedFile> mine;
  ASSERT_OK(main_->open_file("unique", kReclen, {}, &mine));
  Rec first = make_rec("first", "CAT", "CAT_!!_ONE");
  ASSERT_TRUE(mine->insert(&first)) << mine->last_error().ToString();
  Rec same_key0 = make_rec("same category", "CAT", "CAT_!!_TWO");
  EXPECT_TRUE(mine->insert(&same_key0)) << "key 0 allows duplicates";

  struct Case {
    const char* what;
    Rec rec;
  };
  const Case cases[] = {
      {"the same key", make_rec("again", "DOG", "CAT_!!_ONE")},
      {"the same key in other letters", make_rec("folded", "DOG", "cat_!!_one")},
  };
  for (const Case& c : cases) {
    ASSERT_OK(main_->begin());
    EXPECT_FALSE(mine->insert(&c.rec)) << c.what;
    Status s = main_->commit();
    EXPECT_EQ(s.code(), Status::Code::invalid) << c.what << ": " << s.ToString();
    expect_no_secret(s);
  }
  Rec buf;
  ASSERT_OK(main_->begin());
  ASSERT_TRUE(mine->get(&buf, "CAT_!!_TWO", 1, 5));
  std::memcpy(buf.bytes + kKey1.offset, "CAT_!!_ONE", 11);
  // An update onto a taken key: its refusal comes back with the call's next statement,
  // which fails with it, and so does the call.
  mine->update(&buf);
  EXPECT_FALSE(mine->get(&buf, "CAT_!!_ONE", 1, 5));
  EXPECT_TRUE(mine->failed());
  EXPECT_FALSE(mine->failed_reading()) << "the call failed on its write, not on the read";
  Status s = main_->commit();
  EXPECT_EQ(s.code(), Status::Code::invalid) << s.ToString();
  EXPECT_NE(s.message().find("unique: update"), std::string::npos) << s.message();
  EXPECT_EQ(beside("unique")->count(), 2);

  // Two sessions add one key at once: the second waits on the first's transaction in the
  // index, and fails once the first commits.
  std::unique_ptr<pg::Database> other_db;
  ASSERT_OK(open(&other_db));
  std::unique_ptr<KeyedFile> theirs;
  ASSERT_OK(other_db->open_file("unique", kReclen, {}, &theirs));
  ASSERT_OK(main_->begin());
  Rec race = make_rec("mine", "BIRD", "BIRD_!!_RACE");
  ASSERT_TRUE(mine->insert(&race));
  Status their_commit;
  std::thread other([&] {
    Rec r = make_rec("theirs", "BIRD", "BIRD_!!_RACE");
    if (!other_db->begin().ok()) return;
    theirs->insert(&r);
    their_commit = other_db->commit();
  });
  PGconn* watcher = PQconnectdb(db_.conninfo().c_str());
  bool waits = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!waits && std::chrono::steady_clock::now() < deadline) {
    PGresult* r = PQexec(watcher,
                         "SELECT count(*) FROM pg_locks WHERE NOT granted AND locktype = 'transactionid'");
    waits = PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) == "1";
    PQclear(r);
    if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  PQfinish(watcher);
  ASSERT_OK(main_->commit());
  other.join();
  EXPECT_TRUE(waits) << "the other session never waited for this one's add";
  EXPECT_EQ(their_commit.code(), Status::Code::invalid) << their_commit.ToString();
  ASSERT_TRUE(beside("unique")->get(&buf, "BIRD_!!_RACE", 1, 5));
  EXPECT_EQ(tag_of(buf), "mine");
}

TEST_F(PgSessions, AServerThatCannotBeReachedFailsEachCallCleanly) {
  // FORCE ends the sessions still on the database, main_'s among them; without it the server
  // refuses to drop a database in use.
  ASSERT_TRUE(db_.exec("DROP DATABASE \"" + db_.name() + "\" WITH (FORCE)"));
  Rec buf;
  for (int i = 0; i < 2; ++i) {  // the loss, then the refused reconnect
    SCOPED_TRACE(i);
    Status s = main_->begin();
    // A begin may succeed while the loss is still unnoticed; then the read meets it and the commit
    // reports it. If begin itself fails, its own status is checked instead. Both ways must end in
    // the same io_error naming the database.
    if (s.ok()) {
      EXPECT_FALSE(cats_->get(&buf, "CAT", 0, 5));
      s = main_->commit();
    }
    EXPECT_EQ(s.code(), Status::Code::io_error) << s.ToString();
    EXPECT_NE(s.message().find(db_.name()), std::string::npos) << s.message();
    expect_no_secret(s);
  }
  EXPECT_FALSE(main_->connected());
  EXPECT_LE(main_->retry_after().count(), 10000);

  std::unique_ptr<pg::Database> d;
  Status s = open(&d);
  EXPECT_EQ(s.code(), Status::Code::io_error) << s.ToString();
  expect_no_secret(s);
  // Puts an empty database back under the old name, so that the name db_ holds exists again when
  // the fixture is torn down.
  ASSERT_TRUE(db_.exec("CREATE DATABASE \"" + db_.name() + "\" TEMPLATE template0"));
}

// A file's statements are made on the connection with its first statement of a call; when a
// deferred write before them fails, the server skips them, and they are made again later.
TEST_F(PgSessions, AFileFirstUsedBehindAFailedDeferredWriteWorksInTheNextCall) {
  ASSERT_OK(main_->create("unique", kReclen, {kKey0, kKey1}));
  std::unique_ptr<KeyedFile> filled;
  ASSERT_OK(main_->open_file("unique", kReclen, {}, &filled));
  insert_all(*filled, {make_rec("one", "CAT", "CAT_!!_ONE"), make_rec("two", "CAT", "CAT_!!_TWO")});
  insert_all(*entries_, {make_rec("rex", "DOG", "DOG_!!_REX")});
  std::unique_ptr<pg::Database> db;
  ASSERT_OK(open(&db));  // a connection on which no file has made its statements yet
  std::unique_ptr<KeyedFile> unique, entries;
  ASSERT_OK(db->open_file("unique", kReclen, {}, &unique));
  ASSERT_OK(db->open_file("entries", kReclen, {}, &entries));
  Rec buf;
  ASSERT_OK(db->begin());
  ASSERT_TRUE(unique->get(&buf, "CAT_!!_TWO", 1, 5));
  std::memcpy(buf.bytes + kKey1.offset, "CAT_!!_ONE", 11);
  unique->update(&buf);  // refused by the unique index, with what follows it in the round
  EXPECT_FALSE(entries->get(&buf, "DOG_!!_REX", 1, 5));
  EXPECT_EQ(db->commit().code(), Status::Code::invalid);

  ASSERT_OK(db->begin());
  EXPECT_TRUE(entries->get(&buf, "DOG_!!_REX", 1, 5)) << entries->last_error().ToString();
  EXPECT_TRUE(unique->get(&buf, "CAT_!!_TWO", 1, 5)) << unique->last_error().ToString();
  EXPECT_OK(db->commit());
}

// Inside a call a read at a position brings the walk's next step with it; whatever the call
// writes before that step, through this file or another on the connection, still counts.
TEST_F(PgSessions, AWalkStepInACallSeesEveryWriteOfTheCallBeforeIt) {
  const std::vector<int32_t> pos = insert_all(
      *entries_, {make_rec("a1", "A", "A_!!_1"), make_rec("a2", "A", "A_!!_2"),
                  make_rec("a3", "A", "A_!!_3"), make_rec("b1", "B", "B_!!_1")});
  ASSERT_EQ(pos.size(), 4u);
  std::unique_ptr<KeyedFile> again;  // the same table through a second file of the connection
  ASSERT_OK(main_->open_file("entries", kReclen, {}, &again));
  Rec buf, other;
  struct Case {
    const char* name;
    std::function<void()> between;
    const char* next;  // the tag next_equal finds; "" for none
  };
  const Case cases[] = {
      {"nothing written", [] {}, "a2"},
      {"the next one deleted through the other file",
       [&] {
         ASSERT_TRUE(again->get_at(&other, pos[1], 0));
         ASSERT_TRUE(again->erase());
       },
       "a3"},
      {"the current one given another key",
       [&] {
         Rec moved = make_rec("a1", "B", "A_!!_1");
         ASSERT_TRUE(entries_->update(&moved));
       },
       "b1"},
      {"one of the same key added after the current one", [&] {
         ASSERT_TRUE(again->get_at(&other, pos[1], 0));
         ASSERT_TRUE(again->erase());
         ASSERT_TRUE(again->get_at(&other, pos[2], 0));
         ASSERT_TRUE(again->erase());
         Rec added = make_rec("a4", "A", "A_!!_4");
         ASSERT_TRUE(again->insert(&added));
       },
       "a4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(main_->begin());
    ASSERT_TRUE(entries_->get_at(&buf, pos[0], 0)) << entries_->last_error().ToString();
    c.between();
    const bool found = entries_->next_equal(&buf);
    EXPECT_EQ(found ? tag_of(buf) : "", c.next);
    EXPECT_FALSE(entries_->failed()) << entries_->last_error().ToString();
    main_->rollback();
  }
}

// Until the database's next try at a connection is due.
void wait_out_backoff(const pg::Database& db) {
  for (auto left = db.retry_after(); left.count() > 0; left = db.retry_after()) {
    std::this_thread::sleep_for(left);
  }
}

// A server or network gone silent: no call waits past the deadline. The call in flight fails
// as on a lost connection, rolled back; reconnecting meanwhile fails within the deadline too;
// once the link speaks again a call after the backoff works, and nothing of the lost call
// was kept.
TEST_F(PgSessions, ACallOnASilentLinkFailsAtTheDeadlineAndTheNextAfterTheBackoffWorks) {
  SilentLink link(db_.conninfo());
  ASSERT_TRUE(link.ready());
  Options o;
  o.statement_deadline = std::chrono::milliseconds(300);
  std::unique_ptr<pg::Database> db;
  ASSERT_OK(pg::Database::open(link.conninfo(), o, &db));
  std::unique_ptr<KeyedFile> cats;
  ASSERT_OK(db->open_file("cats", kReclen, {}, &cats));
  Rec buf;

  ASSERT_OK(db->begin());
  ASSERT_TRUE(cats->get(&buf, "CAT_!!_KEPT", 1, 5)) << cats->last_error().ToString();
  link.silence(true);
  Rec changed = make_rec("changed", "CAT", "CAT_!!_KEPT");
  cats->update(&changed);
  Status s = db->commit();
  EXPECT_EQ(s.code(), Status::Code::io_error) << s.ToString();
  EXPECT_NE(s.message().find(db_.name()), std::string::npos) << s.message();
  EXPECT_FALSE(db->connected());
  EXPECT_GT(db->retry_after().count(), 0) << "a silent server is not asked again at once";

  wait_out_backoff(*db);
  s = db->begin();
  EXPECT_EQ(s.code(), Status::Code::io_error) << "the reconnect waits no longer: " << s.ToString();

  link.silence(false);
  wait_out_backoff(*db);
  ASSERT_OK(db->begin());
  ASSERT_TRUE(cats->get(&buf, "CAT_!!_KEPT", 1, 5)) << cats->last_error().ToString();
  EXPECT_EQ(tag_of(buf), "kept") << "the lost call's update was not kept";
  ASSERT_OK(db->commit());
}

// On the host's loop a reconnect waits a short step per call: while the server does not
// answer each begin fails at once, saying so, and the connection is made once it answers.
TEST_F(PgSessions, AReconnectToASilentServerFailsEachBeginAtOnceUntilItAnswers) {
  SilentLink link(db_.conninfo());
  ASSERT_TRUE(link.ready());
  Options o;
  o.statement_deadline = std::chrono::milliseconds(2000);
  o.reconnect_wait = std::chrono::milliseconds(1);
  std::unique_ptr<pg::Database> db;
  ASSERT_OK(pg::Database::open(link.conninfo(), o, &db));
  std::unique_ptr<KeyedFile> cats;
  ASSERT_OK(db->open_file("cats", kReclen, {}, &cats));
  Rec buf;
  ASSERT_OK(db->begin());
  ASSERT_TRUE(cats->get(&buf, "CAT_!!_KEPT", 1, 5)) << cats->last_error().ToString();
  ASSERT_OK(db->commit());
  link.silence(true);
  ASSERT_OK(db->begin());
  EXPECT_FALSE(cats->get(&buf, "CAT_!!_KEPT", 1, 5)) << "lost at the deadline";
  db->rollback();
  wait_out_backoff(*db);

  for (int i = 0; i < 3; ++i) {
    Status s = db->begin();
    EXPECT_EQ(s.code(), Status::Code::io_error) << s.ToString();
    EXPECT_NE(s.message().find("has not answered yet"), std::string::npos)
        << "no begin waits out the deadline: " << s.message();
    EXPECT_EQ(db->retry_after().count(), 0) << "the making goes on at the next call";
  }

  link.silence(false);
  Status s;
  for (int tries = 0; tries < 10000; ++tries) {
    wait_out_backoff(*db);
    s = db->begin();
    if (s.ok()) break;
    ASSERT_EQ(s.code(), Status::Code::io_error) << s.ToString();
  }
  ASSERT_OK(s);
  EXPECT_TRUE(cats->get(&buf, "CAT_!!_KEPT", 1, 5)) << cats->last_error().ToString();
  ASSERT_OK(db->commit());
}

struct BadName {
  const char* name;
  const char* file;
};

TEST_F(PgSessions, AFileNameThatIsNoPlainTableNameIsRefused) {
  // The last name has 41 characters, four times ten and an x. Both create and open_file must
  // refuse each name as invalid, not merely as missing.
  const BadName cases[] = {
      {"empty", ""},       {"upper_case", "Cats"}, {"quote", "cats\"; DROP TABLE cats; --"},
      {"digit_first", "1cats"}, {"layout_table", "qorzl_files"},
      {"too_long", "abcdefghijabcdefghijabcdefghijabcdefghijx"},
  };
  for (const BadName& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(main_->create(c.file, kReclen, {kKey0}).code(), Status::Code::invalid);
    std::unique_ptr<KeyedFile> f;
    EXPECT_EQ(main_->open_file(c.file, kReclen, {}, &f).code(), Status::Code::invalid);
  }
  // Well-formed names get other answers: exists for one already taken, not_found for an unknown
  // one, and invalid again when the record length differs from the file's, here by one byte.
  EXPECT_EQ(main_->create("cats", kReclen, {kKey0}).code(), Status::Code::exists);
  std::unique_ptr<KeyedFile> f;
  EXPECT_EQ(main_->open_file("nothing", kReclen, {}, &f).code(), Status::Code::not_found);
  EXPECT_EQ(main_->open_file("cats", kReclen + 1, {}, &f).code(), Status::Code::invalid);
  // The record "kept" is still there, so neither the name with DROP TABLE in it nor the second
  // create touched the table.
  EXPECT_EQ(cats_->count(), 1);
}

}  // namespace
}  // namespace qorzl::btv::testing
