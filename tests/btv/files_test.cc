// The keyed files on disk: what create and open refuse, what survives a close or the end of
// the process, and the plain tables an operator reads with sqlite3.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "btv/fold.h"
#include "btv_testutil.h"

namespace qorzl::btv::testing {
namespace {

using namespace std::string_literals;

// Tests keyed files from outside the library: foreign or altered files are laid at a path and
// opened, files are dropped with work uncommitted and opened again, and the tables are read with
// plain SQLite. The helpers read and write whole files as bytes or run SQL on a database directly.
// The refusal tests note what lies at the path before the call and compare afterwards, because a
// refusal must change nothing. The reopen tests rely on order: the first File is gone, or its
// process has ended, before the second open.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of the statement, so the bytes are written out before the
// caller goes on. An empty text still creates the file, which the "empty" row needs.
void spit(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Uses a connection of its own and closes it before returning, so it does not overlap with the
// File opened next. ASSERT_EQ leaves this function only; the calling test carries on.
void raw_sql(const std::filesystem::path& p, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

struct OpenRefusal {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;  // what lies at the path
  // The length handed to open, which can differ from the one the file was made with.
  int reclen;
  Status::Code code;
  const char* reason;  // a part of the message
};

// The rows go from no file at all to a real keyed file with one thing changed. A database that
// merely has a table called records is still refused.
const OpenRefusal kOpenRefusals[] = {
    {"missing", [](const auto&) {}, kReclen, Status::Code::not_found, "no such file"},
    {"text", [](const auto& p) { spit(p, "Name: QOR-Zeltrum\nthis is no database\n"); }, kReclen,
     Status::Code::corrupt, "not a keyed record file"},
    {"empty", [](const auto& p) { spit(p, ""); }, kReclen, Status::Code::corrupt,
     "not a keyed record file"},
    {"other_sqlite_database",
     [](const auto& p) { raw_sql(p, "CREATE TABLE records(pos INTEGER PRIMARY KEY, rec BLOB)"); },
     kReclen, Status::Code::corrupt, "not a keyed record file"},
    {"other_record_length", [](const auto& p) { ASSERT_OK(make_entry_file(p)); }, 300,
     Status::Code::invalid, "200 bytes long, not 300"},
    {"directory", [](const auto& p) { std::filesystem::create_directory(p); }, kReclen,
     Status::Code::invalid, "not a regular file"},
    {"newer_version",
     [](const auto& p) {
       ASSERT_OK(make_entry_file(p));
       // New files carry version 2, so 3 is the first version past the range.
       raw_sql(p, "PRAGMA user_version = 3");
     },
     kReclen, Status::Code::invalid, "version 3, made by a newer qorzl; this one reads versions 1 to 2"},
    {"version_0",
     [](const auto& p) {
       ASSERT_OK(make_entry_file(p));
       // 0 is also what SQLite reports for a database whose version was never set.
       raw_sql(p, "PRAGMA user_version = 0");
     },
     kReclen, Status::Code::invalid, "version 0; this one reads versions 1 to 2"},
    {"keys_table_gone",
     [](const auto& p) {
       ASSERT_OK(make_entry_file(p));
       // The version and the other tables stay intact, so this shows that open looks for the keys
       // table too.
       raw_sql(p, "DROP TABLE keys");
     },
     kReclen, Status::Code::corrupt, "not a keyed record file"},
};

void PrintTo(const OpenRefusal& c, std::ostream* os) { *os << c.name; }

class OpenRefuses : public ::testing::TestWithParam<OpenRefusal> {};

TEST_P(OpenRefuses, NamingTheFileAndTheReason) {
  const OpenRefusal& c = GetParam();
  TempDir dir;
  const auto p = dir / "qorzlcat.dat";
  c.make(p);
  const bool existed = std::filesystem::exists(p);
  // A directory has no bytes to compare, so for it the test checks only that it still exists.
  const std::string before = existed && std::filesystem::is_regular_file(p) ? slurp(p) : "";

  std::unique_ptr<File> f;
  Status s = File::open(p, c.reclen, {}, &f);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.code(), c.code) << s.message();
  EXPECT_FALSE(f);
  EXPECT_NE(s.message().find(p.string()), std::string::npos) << s.message();
  EXPECT_NE(s.message().find(c.reason), std::string::npos) << s.message();

  // Open never makes or changes a file.
  EXPECT_EQ(std::filesystem::exists(p), existed);
  if (existed && std::filesystem::is_regular_file(p)) {
    EXPECT_EQ(slurp(p), before);
  }
  // SQLite keeps a -wal file beside a database in WAL mode; one left here would be a trace of the
  // refused open even with the main file unchanged.
  EXPECT_FALSE(std::filesystem::exists(p.string() + "-wal"));
}

INSTANTIATE_TEST_SUITE_P(Table, OpenRefuses, ::testing::ValuesIn(kOpenRefusals),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Create, RefusesAnExistingPathAndLeavesIt) {
  TempDir dir;
  const auto p = dir / "qorzlcat.dat";
  spit(p, "precious");
  Status s = make_entry_file(p);
  EXPECT_EQ(s.code(), Status::Code::exists) << s.ToString();
  EXPECT_NE(s.message().find(p.string()), std::string::npos);
  EXPECT_EQ(slurp(p), "precious");

  // Second half: a proper keyed file is refused in the same way, and still opens afterwards.
  ASSERT_OK(make_entry_file(dir / "made.dat"));
  EXPECT_EQ(make_entry_file(dir / "made.dat").code(), Status::Code::exists);
  EXPECT_TRUE(open_file(dir / "made.dat"));
}

TEST(Create, RefusesABadLayoutAndLeavesNoFile) {
  struct Bad {
    const char* name;
    int reclen;
    std::vector<KeySpec> keys;
  };
  // The key at offset 170 with length 31 ends at 201, one byte past the record, while the one at
  // 169 tried below ends exactly at 200. The nine keys would each fit; their number is what is
  // refused.
  const Bad bad[] = {
      {"no record", 0, {{0, 1, false}}},
      {"no keys", 200, {}},
      {"key past the end", 200, {{170, 31, false}}},
      {"key of no bytes", 200, {{0, 0, false}}},
      {"negative offset", 200, {{-1, 10, false}}},
      {"nine keys", 200, std::vector<KeySpec>(9, KeySpec{0, 10, true})},
  };
  TempDir dir;
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    // The same path serves each row, so a file left behind by one would turn the next answer from
    // invalid into exists.
    const auto p = dir / "bad.dat";
    Status s = create(p, b.reclen, b.keys);
    EXPECT_EQ(s.code(), Status::Code::invalid) << s.ToString();
    EXPECT_NE(s.message().find(p.string()), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(p));
  }
  // The largest key that fits is accepted.
  EXPECT_OK(create(dir / "edge.dat", 200, {{169, 31, false}}));
  // A missing parent directory is an I/O error, not a bad layout: create does not make
  // directories.
  Status s = create(dir / "no-such-dir" / "x.dat", 200, {{0, 31, false}});
  EXPECT_EQ(s.code(), Status::Code::io_error) << s.ToString();
}

TEST(Reopen, KeepsEveryCommittedWriteAndNoOther) {
  TempDir dir;
  const auto p = dir / "qorzlrec.dat";
  ASSERT_OK(make_entry_file(p));
  std::vector<int32_t> pos;
  Rec buf;
  {
    auto f = open_file(p);
    ASSERT_TRUE(f);
    pos = insert_all(*f, {make_rec("a", "CAT", "CAT_!!_A"), make_rec("b", "CAT", "CAT_!!_B"),
                          make_rec("c", "DOG", "DOG_!!_C"), make_rec("d", "DOG", "DOG_!!_D")});
    ASSERT_OK(f->begin());
    ASSERT_TRUE(f->get(&buf, "CAT_!!_B", 1, 5));
    Rec b2 = make_rec("b2", "CAT", "CAT_!!_B");
    // Replaces the current record, which the get before it has set. The new record keeps b's
    // position, as the read at pos[1] below shows.
    ASSERT_TRUE(f->update(&b2));
    ASSERT_TRUE(f->get(&buf, "DOG_!!_D", 1, 5));  // the highest position goes
    ASSERT_TRUE(f->erase());
    ASSERT_OK(f->commit());

    ASSERT_OK(f->begin());  // not committed: must not come back
    Rec lost = make_rec("lost", "CAT", "CAT_!!_LOST");
    ASSERT_TRUE(f->insert(&lost));
    ASSERT_TRUE(f->get(&buf, "CAT_!!_A", 1, 5));
    ASSERT_TRUE(f->erase());
  }  // closed with the transaction open

  auto f = open_file(p);
  ASSERT_TRUE(f);
  // a is back because its erase was never committed, b2 replaced b, d went with the first commit,
  // and lost is absent.
  EXPECT_EQ(tags_in_order(*f, 0), (std::vector<std::string>{"a", "b2", "c"}));
  ASSERT_TRUE(f->get(&buf, "CAT_!!_A", 1, 5));
  EXPECT_EQ(f->position(), pos[0]);
  ASSERT_TRUE(f->get_at(&buf, pos[1], 0));
  EXPECT_EQ(tag_of(buf), "b2");
  EXPECT_FALSE(f->get_at(&buf, pos[3], 0));

  // A deleted position is never handed out again, not even the highest one.
  Rec e = make_rec("e", "EEL", "EEL_!!_E");
  ASSERT_TRUE(f->insert(&e));
  // A plain SQLite rowid would be the highest existing one plus one, and so could give the erased
  // d's position to the new record. A position kept by a caller must not come to mean another
  // record.
  EXPECT_GT(f->position(), pos[3]);
}

TEST(Reopen, CommittedWritesSurviveTheProcessEnding) {
  TempDir dir;
  const auto p = dir / "qorzlrec.dat";
  ASSERT_OK(make_entry_file(p));
  constexpr int kRecords = 50;

  // The child opens the file itself after the fork, since an SQLite connection must not be carried
  // across one.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child commits and ends without closing anything, like a host that is killed.
    std::unique_ptr<File> f;
    // Exit codes 2 to 5 tell the parent how far the child got; a googletest failure recorded here
    // would stay in the child's memory.
    if (!File::open(p, kReclen, {}, &f).ok() || !f->begin().ok()) _exit(2);
    for (int i = 0; i < kRecords; ++i) {
      Rec r = make_rec("r" + std::to_string(i), "CAT", "CAT_!!_" + std::to_string(i));
      if (!f->insert(&r)) _exit(3);
    }
    if (!f->commit().ok() || !f->begin().ok()) _exit(4);
    Rec r = make_rec("uncommitted", "CAT", "CAT_!!_U");
    if (!f->insert(&r)) _exit(5);
    // _exit runs no destructors: the File is not closed, and the child's copy of dir does not
    // delete the directory the parent still needs.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Also rules out a child ended by a signal, which has no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto f = open_file(p);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->count(), kRecords);
  Rec buf;
  ASSERT_TRUE(f->get(&buf, "cat", 0, 5));
  // Starts at 1 for the record the get found. Walking the run must give the same total as count().
  int run = 1;
  while (f->next_equal(&buf)) ++run;
  EXPECT_EQ(run, kRecords);
  EXPECT_FALSE(f->get(&buf, "CAT_!!_U", 1, 55));
}

// An operator opens a file with plain sqlite3: no collation or function of ours is needed,
// the layout is in tables, and the key columns hold the folded keys in BINARY order.
TEST(Layout, PlainTablesAnOperatorCanRead) {
  TempDir dir;
  const auto p = dir / "qorzlrec.dat";
  ASSERT_OK(make_entry_file(p));
  {
    auto f = open_file(p);
    ASSERT_TRUE(f);
    insert_all(*f, {make_rec("1", "cat\0left"s, "cat_!!_x"), make_rec("2", "A_", "2"),
                    make_rec("3", "ab", "3"), make_rec("4", "CAT", "4")});
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Renders a result as text, with | between columns and ; after each row, so one string
  // comparison covers values, order and number of rows.
  auto rows = [&](const char* sql) {
    std::string out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const unsigned char* t = sqlite3_column_text(s, i);
        out += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out += ";";
    }
    // sqlite3_close refuses while a statement is still open, so each one is finalised here.
    sqlite3_finalize(s);
    return out;
  };
  EXPECT_EQ(rows("SELECT reclen, unicode FROM file"), "200|" + std::string(fold_unicode_version()) + ";");
  EXPECT_EQ(rows("PRAGMA user_version"), "2;");
  EXPECT_EQ(rows("SELECT keynum, offset, length, dups FROM keys"), "0|0|31|1;1|31|65|0;");
  EXPECT_EQ(rows("PRAGMA journal_mode"), "wal;");
  // SQLite compares blobs byte by byte, whatever the collation, which gives the folded order
  // without any function of the library.
  EXPECT_EQ(rows("SELECT DISTINCT typeof(k0) || typeof(k1) FROM records"), "blobblob;");
  // "cat\0left" is cut at its NUL and folds to CAT, the same key as record 4, so pos decides
  // between them: 1 before 4.
  EXPECT_EQ(rows("SELECT CAST(k0 AS TEXT), pos FROM records ORDER BY k0, pos"),
            "AB|3;A_|2;CAT|1;CAT|4;");
  EXPECT_EQ(rows("SELECT CAST(k1 AS TEXT) FROM records WHERE pos = 1"), "CAT_!!_X;");
  EXPECT_EQ(rows("SELECT length(rec) FROM records LIMIT 1"), "200;");
  EXPECT_EQ(rows("PRAGMA integrity_check"), "ok;");
  sqlite3_close(db);
}

}  // namespace
}  // namespace qorzl::btv::testing
