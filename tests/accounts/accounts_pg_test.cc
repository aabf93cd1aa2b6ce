// The account database on PostgreSQL as several hosts share it: two connections racing for
// one name or for the last sysop, a lost session, a locked table, what is no account database,
// and messages that never show the conninfo's password.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/accounts.h"
#include "host/hasher.h"
#include "tests/accounts/backends.h"
#include "tests/accounts/scratch.h"

namespace qorzl::host {
namespace {

using Keys = std::vector<std::string>;
constexpr std::string_view kHash = "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA";

using testing::PgSession;

class AccountsOnPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    QORZL_REQUIRE_STORAGE(storage_);
    ASSERT_OK(storage_.create());
    db_ = open_db();
    ASSERT_TRUE(db_);
  }

  std::unique_ptr<AccountDb> open_db(int busy_timeout_ms = 60'000) {
    AccountOptions options;
    options.busy_timeout_ms = busy_timeout_ms;
    std::unique_ptr<AccountDb> db;
    EXPECT_OK(storage_.open(options, &db));
    return db;
  }

  const std::string& conninfo() { return storage_.pg().conninfo(); }

  // Runs a and b on two threads while the test's own session holds the accounts table against
  // every write, until both wait for it: each has read what its test needs and is stopped at
  // its first write, so the two transactions overlap whatever the threads' timing.
  void overlapping(const std::function<void()>& a, const std::function<void()>& b) {
    PgSession holder(conninfo());
    PgSession watcher(conninfo());
    ASSERT_TRUE(holder.exec("BEGIN"));
    ASSERT_TRUE(holder.exec("LOCK TABLE accounts IN SHARE ROW EXCLUSIVE MODE"));
    std::thread ta(a);
    std::thread tb(b);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool both_wait = false;
    while (!both_wait && std::chrono::steady_clock::now() < deadline) {
      both_wait = watcher.value("SELECT count(*) FROM pg_locks WHERE NOT granted AND "
                                "relation = 'accounts'::regclass") == "2";
      if (!both_wait) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(holder.exec("COMMIT"));
    ta.join();
    tb.join();
    EXPECT_TRUE(both_wait) << "the two calls never both waited for the table";
  }

  testing::AccountStorage storage_{testing::Backend::postgresql};
  std::unique_ptr<AccountDb> db_;
};

struct RaceCase {
  const char* name;
  std::string first;
  std::string second;
};

// Two hosts adding one name, or two names of one skeleton, at the same moment: exactly one
// account is made and the other add is told the name is taken. (A capital I for an l is no
// such pair: "PauI" made before "Paul" lets it in, so both may be made at once too.)
TEST_F(AccountsOnPostgres, TwoAddsAtOnceOfOneNameOrOfLookAlikesMakeOne) {
  const std::vector<RaceCase> cases = {
      {"one name in two letter cases", "Bob", "bob"},
      {"one name spelt alike", "Carol", "Carol"},
      {"a Cyrillic letter for a Latin one", "Sysop", "S\xd1\x83sop"},
      {"a zero for an o", "john", "J0hn"},
  };
  std::unique_ptr<AccountDb> other = open_db();
  ASSERT_TRUE(other);
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Status first, second;
    overlapping([&] { first = db_->add_hashed(c.first, {}, kHash); },
                [&] { second = other->add_hashed(c.second, {}, kHash); });
    EXPECT_NE(first.ok(), second.ok()) << first.ToString() << " / " << second.ToString();
    const Status& lost = first.ok() ? second : first;
    EXPECT_EQ(lost.code(), Status::Code::exists) << lost.ToString();
    std::vector<AccountInfo> all;
    ASSERT_OK(db_->list(&all));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, first.ok() ? c.first : c.second);
    ASSERT_OK(db_->remove(all[0].name));
  }
}

// Two hosts each taking SYSOP from one of its two holders at the same moment: one passes the
// guard, the other is refused, and one holder is left.
TEST_F(AccountsOnPostgres, TheLastSysopIsKeptAcrossTwoConnections) {
  std::unique_ptr<AccountDb> other = open_db();
  ASSERT_TRUE(other);
  for (bool by_removal : {true, false}) {
    SCOPED_TRACE(by_removal ? "removals" : "keys taken");
    std::vector<AccountInfo> all;
    ASSERT_OK(db_->list(&all));
    for (const AccountInfo& a : all) ASSERT_OK(db_->remove(a.name, LastSysop::let_go));
    ASSERT_OK(db_->add_hashed("Ann", {"SYSOP"}, kHash));
    ASSERT_OK(db_->add_hashed("Bob", {"SYSOP"}, kHash));
    auto take = [by_removal](AccountDb* db, const char* name) {
      Keys now;
      return by_removal ? db->remove(name) : db->set_keys(name, {}, {"SYSOP"}, &now);
    };
    Status ann, bob;
    overlapping([&] { ann = take(db_.get(), "Ann"); }, [&] { bob = take(other.get(), "Bob"); });
    EXPECT_NE(ann.ok(), bob.ok()) << ann.ToString() << " / " << bob.ToString();
    const Status& refused = ann.ok() ? bob : ann;
    EXPECT_EQ(refused.code(), Status::Code::invalid) << refused.ToString();
    EXPECT_NE(refused.message().find("--force"), std::string::npos) << refused.message();
    int holders = 0;
    ASSERT_OK(db_->list(&all));
    for (const AccountInfo& a : all) holders += a.keys == Keys{"SYSOP"} ? 1 : 0;
    EXPECT_EQ(holders, 1);
  }
}

struct LostCase {
  const char* name;
  std::function<Status(AccountDb&)> call;
};

// The server ends the session between two calls (a restart, a network fault): the next call
// fails, saying so and naming the database, and the one after it connects again and works.
TEST_F(AccountsOnPostgres, ALostSessionFailsOneCallAndTheNextConnectsAgain) {
  ASSERT_OK(db_->add_hashed("Ann", {"SYSOP"}, kHash));
  const std::vector<LostCase> cases = {
      {"find", [](AccountDb& db) { AccountInfo a; return db.find("Ann", &a); }},
      {"lookup", [](AccountDb& db) { LoginRecord r; return db.lookup("ann", &r); }},
      {"add", [](AccountDb& db) { return db.add_hashed("Cyd", {}, kHash); }},
      {"set_keys", [](AccountDb& db) { Keys k; return db.set_keys("Ann", {"MODS"}, {}, &k); }},
      {"record_login", [](AccountDb& db) { return db.record_login("Ann"); }},
  };
  for (const LostCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(storage_.pg().end_sessions(), 1);
    Status lost = c.call(*db_);
    EXPECT_EQ(lost.code(), Status::Code::io_error) << lost.ToString();
    EXPECT_NE(lost.message().find(storage_.pg().name()), std::string::npos) << lost.message();
    EXPECT_NE(lost.message().find("lost"), std::string::npos) << lost.message();
    EXPECT_OK(c.call(*db_));
  }
  AccountInfo cyd;
  EXPECT_OK(db_->find("Cyd", &cyd));
}

// A table another program keeps locked makes a call fail Busy once the busy timeout passes,
// never wait without end, and the change is not made.
TEST_F(AccountsOnPostgres, ALockedTableGivesBusyAndChangesNothing) {
  ASSERT_OK(db_->add_hashed("Ann", {}, kHash));
  std::unique_ptr<AccountDb> db = open_db(50);
  ASSERT_TRUE(db);
  PgSession holder(conninfo());
  ASSERT_TRUE(holder.exec("BEGIN"));
  ASSERT_TRUE(holder.exec("LOCK TABLE accounts IN ACCESS EXCLUSIVE MODE"));
  Keys now;
  Status s = db->set_keys("Ann", {"MODS"}, {}, &now);
  EXPECT_EQ(s.code(), Status::Code::busy) << s.ToString();
  AccountInfo ann;
  EXPECT_EQ(db->find("Ann", &ann).code(), Status::Code::busy);
  ASSERT_TRUE(holder.exec("ROLLBACK"));
  ASSERT_OK(db->find("Ann", &ann));
  EXPECT_TRUE(ann.keys.empty());
}

// The tables are made once; what holds no account tables, or tables of another version, is
// refused and left as it is.
TEST_F(AccountsOnPostgres, OnlyAnAccountDatabaseOfThisVersionOpens) {
  EXPECT_EQ(AccountDb::create_pg(conninfo()).code(), Status::Code::exists);
  ASSERT_OK(db_->add_hashed("Ann", {}, kHash));
  PgSession other(conninfo());
  ASSERT_TRUE(other.exec("UPDATE account_properties SET value = '6' WHERE name = 'version'"));
  std::unique_ptr<AccountDb> db;
  Status s = AccountDb::open_pg(conninfo(), {}, &db);
  EXPECT_EQ(s.code(), Status::Code::corrupt) << s.ToString();
  EXPECT_NE(s.message().find("(6)"), std::string::npos) << s.message();
  EXPECT_FALSE(db);
  EXPECT_EQ(other.value("SELECT count(*) FROM accounts"), "1");

  ASSERT_TRUE(other.exec("DROP TABLE account_properties, ssh_keys, accounts"));
  s = AccountDb::open_pg(conninfo(), {}, &db);
  EXPECT_EQ(s.code(), Status::Code::not_found) << s.ToString();
  EXPECT_NE(s.message().find(storage_.pg().name()), std::string::npos) << s.message();
  EXPECT_EQ(other.value("SELECT count(*) FROM pg_tables WHERE tablename = 'accounts'"), "0");
}

// Skeletons made with other Unicode data are made again at the next open, as on SQLite.
TEST_F(AccountsOnPostgres, SkeletonsOfOtherDataAreMadeAgainAtOpen) {
  ASSERT_OK(db_->add_hashed("Sysop", {}, kHash));
  db_.reset();
  PgSession other(conninfo());
  ASSERT_TRUE(other.exec("UPDATE accounts SET skeleton = 'stale'"));
  ASSERT_TRUE(other.exec("UPDATE account_properties SET value = 'ICU 1.0' "
                         "WHERE name = 'skeletons'"));
  db_ = open_db();
  ASSERT_TRUE(db_);
  EXPECT_EQ(db_->add_hashed("S\xd1\x83sop", {}, kHash).code(), Status::Code::exists);
  EXPECT_EQ(other.value("SELECT skeleton FROM accounts WHERE name = 'Sysop'"),
            name_skeleton("Sysop"));
}

// What no account can hold on PostgreSQL (bytes that are not UTF-8, a NUL) finds nothing and
// is refused where it would be stored, with the database's rows kept.
TEST_F(AccountsOnPostgres, TextTheDatabaseCannotHoldFindsNothing) {
  ASSERT_OK(db_->add_hashed("Ann", {"SYSOP"}, kHash));
  for (const std::string& name : {std::string("An\xff"), std::string("An\0n", 4)}) {
    LoginRecord r;
    EXPECT_EQ(db_->lookup(name, &r).code(), Status::Code::not_found);
    EXPECT_EQ(db_->remove(name).code(), Status::Code::not_found);
    EXPECT_EQ(db_->record_login(name).code(), Status::Code::not_found);
  }
  EXPECT_EQ(db_->add_hashed("Bob", {}, std::string(kHash) + "\xff").code(),
            Status::Code::invalid);
  EXPECT_EQ(db_->remove("Ann").code(), Status::Code::invalid);  // still the last sysop
}

struct ConninfoCase {
  const char* name;
  std::string conninfo;
  Status::Code code;
  const char* named;  // what the message names ("" for nothing)
};

// A conninfo that cannot be read or reaches no server fails clearly and at once, and its
// password never shows.
TEST(AccountsOnPostgresConninfo, AFailureNeverShowsThePassword) {
  testing::ScratchDir dir;
  const std::string nowhere = (dir.path() / "no-server").string();
  const std::vector<ConninfoCase> cases = {
      {"no server at the socket", "host=" + nowhere + " dbname=qorzl_gone password=hunter2-secret",
       Status::Code::io_error, "qorzl_gone"},
      {"an unknown keyword", "host=" + nowhere + " colour=blue password=hunter2-secret",
       Status::Code::invalid, ""},
      {"an unclosed quote", "host=" + nowhere + " password='hunter2-secret",
       Status::Code::invalid, ""},
  };
  for (const ConninfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<AccountDb> db;
    for (const Status& s : {AccountDb::open_pg(c.conninfo, {}, &db), AccountDb::create_pg(c.conninfo)}) {
      EXPECT_EQ(s.code(), c.code) << s.ToString();
      EXPECT_EQ(s.message().find("hunter2"), std::string::npos) << s.message();
      EXPECT_NE(s.message().find(c.named), std::string::npos) << s.message();
    }
    EXPECT_FALSE(db);
  }
}

}  // namespace
}  // namespace qorzl::host
