// What each commit asks of the disk: a normal commit leaves the file unsynced, one sync of the
// log (a full commit's, or sync()) covers every earlier commit, and a failed sync keeps the
// file unsynced so the next one tries again. The fault seam traces each commit and sync.
// The table of cases runs on both back ends.
#include <string>
#include <vector>

#include "backend.h"
#include "btv_testutil.h"

namespace qorzl::btv::testing {
namespace {

// Runs short scripts of writes and syncs against one file and compares the commits and syncs that
// reach its fault seam with the expected list. Trace supplies that seam: the options it builds
// carry a callback that logs both operations and can refuse a sync. The table settles which calls
// sync and what unsynced() reports afterwards. Two further tests take a sync that fails and a sync
// asked for in the middle of a transaction.
struct Trace {
  std::vector<std::string> ops;  // "commit" and "sync", in order
  bool refuse_sync = false;
  Options options(Durability operator_choice) {
    Options o;
    o.durability = operator_choice;
    // The callback holds a pointer to this Trace, so the Trace must stay in place and outlive the
    // file. The tests declare it before the file, which is therefore destroyed first.
    o.fault = [this](std::string_view, std::string_view op) {
      // Logged before the refusal below, so a refused sync counts as an attempt.
      if (op == "commit" || op == "sync") ops.emplace_back(op);
      return op == "sync" && refuse_sync ? Status::IoError("device gone (injected)") : Status::Ok();
    };
    return o;
  }
};

// One step against the file; each row plays its steps in order on a fresh file.
enum class Step { insert_normal, insert_full, insert_alone, sync, nothing_written };

struct Case {
  const char* name;
  Durability operator_choice;
  std::vector<Step> steps;
  std::vector<std::string> ops;  // what reached the seam
  bool unsynced;                 // afterwards
  std::vector<std::string> pg_ops = {};  // on PostgreSQL, where it differs
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Durable : public ::testing::TestWithParam<std::tuple<Case, Backend>> {};

TEST_P(Durable, EachCommitAsksTheDiskWhatItNeeds) {
  const Case& c = std::get<0>(GetParam());
  Store store(std::get<1>(GetParam()));
  QORZL_REQUIRE_STORE(store);
  ASSERT_OK(store.create("f", kReclen, {kKey0, kKey1}));
  Trace trace;
  auto f = store.open("f", trace.options(c.operator_choice));
  ASSERT_TRUE(f);
  int n = 0;
  for (Step s : c.steps) {
    Rec r = make_rec("r" + std::to_string(n), "CAT", "CAT_!!_" + std::to_string(n));
    ++n;
    switch (s) {
      case Step::insert_normal:
      case Step::insert_full:
        ASSERT_OK(f->begin());
        ASSERT_TRUE(f->insert(&r));
        ASSERT_OK(f->commit(s == Step::insert_full ? Durability::full : Durability::normal));
        break;
      case Step::insert_alone: ASSERT_TRUE(f->insert(&r)); break;
      case Step::sync: ASSERT_OK(f->sync()); break;
      case Step::nothing_written:
        ASSERT_OK(f->begin());
        ASSERT_OK(f->commit(Durability::full));
        break;
    }
  }
  const bool on_pg = store.backend() == Backend::postgresql;
  EXPECT_EQ(trace.ops, on_pg && !c.pg_ops.empty() ? c.pg_ops : c.ops);
  EXPECT_EQ(f->unsynced(), c.unsynced);
}

using enum Step;
const Case kCases[] = {
    {"NormalCommitLeavesTheFileUnsynced", Durability::full, {insert_normal}, {"commit"}, true},
    {"FullCommitSyncsTheLog", Durability::full, {insert_full}, {"commit", "sync"}, false},
    {"WriteOutsideATransactionIsFull", Durability::full, {insert_alone}, {"commit", "sync"}, false},
    {"OneSyncCoversEveryEarlierCommit", Durability::full,
     {insert_normal, insert_normal, sync}, {"commit", "commit", "sync"}, false},
    {"FullCommitCoversTheNormalOnesBefore", Durability::full,
     {insert_normal, insert_full}, {"commit", "commit", "sync"}, false},
    {"SyncOfASyncedFileDoesNothing", Durability::full, {insert_full, sync}, {"commit", "sync"},
     false},
    {"ACallThatWroteNothingNeitherCommitsNorSyncs", Durability::full,
     {insert_normal, nothing_written}, {"commit"}, true},
    // On PostgreSQL a commit not waited for is lost to a crash of the server, not only to a
    // power loss: what is asked to be durable is waited for whatever the operator chose.
    {"OperatorsNormalNeverSyncs", Durability::normal, {insert_full, insert_alone, sync},
     {"commit", "commit"}, false, {"commit", "sync", "commit", "sync"}},
};
INSTANTIATE_TEST_SUITE_P(Durability, Durable,
                         ::testing::Combine(::testing::ValuesIn(kCases), kBackends),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  backend_name(std::get<1>(info.param));
                         });

TEST(Durability, AFailedSyncKeepsTheCommitAndTheFileUnsyncedUntilASyncSucceeds) {
  TempDir dir;
  ASSERT_OK(make_entry_file(dir / "f.dat"));
  Trace trace;
  auto f = open_file(dir / "f.dat", trace.options(Durability::full));
  ASSERT_TRUE(f);
  // Takes effect on the file already open, because the callback reads the flag at each call.
  trace.refuse_sync = true;
  Rec r = make_rec("kept", "CAT", "CAT_!!_KEPT");
  ASSERT_OK(f->begin());
  ASSERT_TRUE(f->insert(&r));
  Status s = f->commit(Durability::full);
  // The error concerns the sync alone. The record is committed, so a caller must retry the sync
  // and not the insert.
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find((dir / "f.dat").string()), std::string::npos) << s.message();
  EXPECT_NE(s.message().find("sync"), std::string::npos) << s.message();
  EXPECT_NE(s.message().find("device gone (injected)"), std::string::npos) << s.message();
  EXPECT_TRUE(f->unsynced());
  Rec buf;
  EXPECT_TRUE(f->get(&buf, "CAT_!!_KEPT", 1, 5)) << "the commit itself stands";
  EXPECT_FALSE(f->sync().ok());
  EXPECT_TRUE(f->unsynced());

  trace.refuse_sync = false;
  EXPECT_OK(f->sync());
  EXPECT_FALSE(f->unsynced());
}

TEST(Durability, NoSyncInsideATransactionThatWrote) {
  TempDir dir;
  ASSERT_OK(make_entry_file(dir / "f.dat"));
  auto f = open_file(dir / "f.dat");
  ASSERT_TRUE(f);
  Rec r = make_rec("a", "CAT", "CAT_!!_A");
  ASSERT_OK(f->begin());
  ASSERT_TRUE(f->insert(&r));
  // Refused without harming the transaction, which still commits below.
  Status s = f->sync();
  EXPECT_EQ(s.code(), Status::Code::invalid) << s.ToString();
  ASSERT_OK(f->commit(Durability::normal));
  EXPECT_OK(f->sync());
  EXPECT_FALSE(f->unsynced());
}

}  // namespace
}  // namespace qorzl::btv::testing
