// Files written with the old fold (ASCII letters only), or with other Unicode data, are
// refolded when opened: every key column recomputed in one transaction, or nothing changed.
#include <sqlite3.h>

#include "btv/fold.h"
#include "btv_testutil.h"
#include "old_files.h"

namespace qorzl::btv::testing {
namespace {

// One value of SQL run on a file with plain sqlite3, as text.
std::string query(const std::filesystem::path& p, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out = "?";
  if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
      out.clear();
      while (sqlite3_step(s) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
          const void* b = sqlite3_column_blob(s, i);
          out += (i ? "|" : "") +
                 std::string(b ? static_cast<const char*>(b) : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
        }
        out += ";";
      }
    } else {
      out = sqlite3_errmsg(db);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

// Everything a refold may change: the version, table file, and every key column.
std::string state(const std::filesystem::path& p) {
  return query(p, "PRAGMA user_version") + query(p, "SELECT * FROM file") +
         query(p, "SELECT pos, k0, k1 FROM records ORDER BY pos");
}

// An entry file of version 1: three spellings of one name beyond ASCII (two of them distinct
// under the old fold), a name of another category, and ASCII names that fold as before.
class OldFile : public ::testing::Test {
 protected:
  OldFile() : path(dir / "qorzlrec.dat") {
    EXPECT_OK(make_entry_file(path));
    {
      auto f = open_file(path);
      insert_all(*f, {make_rec("lower", "\xC3\xA9mile", "\xC3\xA9mile_!!_plombier"),
                      make_rec("upper", "\xC3\x89MILE", "\xC3\x89MILE_!!_PLOMBIER"),
                      make_rec("doc", "Doctors", "Doctors_!!_Adams"),
                      make_rec("title", "\xC3\x89mile", "\xC3\x89mile_!!_Gu\xC3\xA9rin"),
                      make_rec("doc2", "doctors", "doctors_!!_Baker")});
    }
    EXPECT_EQ(make_version_1(path), "");
  }

  TempDir dir;
  std::filesystem::path path;
};

TEST_F(OldFile, IsRefoldedAtOpenWithALineNamingFileAndRecords) {
  ASSERT_EQ(query(path, "PRAGMA user_version"), "1;");
  // The old fold kept "é" and "É" apart: "éMILE" and "ÉMILE" are two keys.
  ASSERT_EQ(query(path, "SELECT count(DISTINCT k0) FROM records"), "3;");

  auto f = open_file(path);
  ASSERT_TRUE(f);
  const std::string& note = f->refolded();
  EXPECT_NE(note.find(path.string()), std::string::npos) << note;
  EXPECT_NE(note.find("fold version 1, ASCII letters only"), std::string::npos) << note;
  // "lower" keeps its key columns ("éMILE", "éMILE_!!_PLOMBIER"): only the others are written.
  EXPECT_NE(note.find("5 records, 2 filed under a new key"), std::string::npos) << note;
  EXPECT_NE(note.find("1 unique key is now held by more than one record"), std::string::npos) << note;

  // The three spellings are one category now, in the order they were added.
  Rec buf;
  ASSERT_TRUE(f->get(&buf, "\xC3\x89MILE", 0, 5));
  EXPECT_EQ(tag_of(buf), "lower");
  ASSERT_TRUE(f->next_equal(&buf));
  EXPECT_EQ(tag_of(buf), "upper");
  ASSERT_TRUE(f->next_equal(&buf));
  EXPECT_EQ(tag_of(buf), "title");
  EXPECT_FALSE(f->next_equal(&buf));
  EXPECT_EQ(tags_in_order(*f, 0), (std::vector<std::string>{"doc", "doc2", "lower", "upper", "title"}));

  EXPECT_EQ(query(path, "PRAGMA user_version"), "2;");
  EXPECT_EQ(query(path, "SELECT unicode FROM file"), std::string(fold_unicode_version()) + ";");
  f.reset();
  EXPECT_EQ(open_file(path)->refolded(), "");  // once is enough
}

TEST_F(OldFile, AFailedRefoldLeavesTheFileAsItWasAndTheOpenFails) {
  const std::string before = state(path);
  Options o;
  o.fault = [](std::string_view, std::string_view op) {
    return op == "refold" ? Status::IoError("disk full (the test)") : Status::Ok();
  };
  std::unique_ptr<File> f;
  Status s = File::open(path, kReclen, o, &f);
  EXPECT_EQ(s.code(), Status::Code::io_error);
  EXPECT_FALSE(f);
  for (const std::string& part : {path.string(), std::string("cannot refold"), std::string("disk full"),
                                  std::string("the file is as it was")}) {
    EXPECT_NE(s.message().find(part), std::string::npos) << s.message();
  }
  EXPECT_EQ(state(path), before);
  EXPECT_NE(open_file(path)->refolded(), "");  // the next open does it
}

TEST_F(OldFile, IsRefoldedBesideAReaderWhoKeepsTheOldColumnsUntilItsReadEnds) {
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM records;", nullptr, nullptr, nullptr), SQLITE_OK);
  auto f = open_file(path);
  ASSERT_TRUE(f);
  EXPECT_NE(f->refolded(), "");
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader, "PRAGMA user_version", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 1);
  sqlite3_finalize(s);
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
}

TEST(Refold, OtherUnicodeDataIsRefoldedToo) {
  TempDir dir;
  const auto path = dir / "f.dat";
  ASSERT_OK(make_entry_file(path));
  {
    auto f = open_file(path);
    insert_all(*f, {make_rec("a", "\xC3\x89mile", "1")});
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE file SET unicode = '1.1.0'", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  auto f = open_file(path);
  ASSERT_TRUE(f);
  EXPECT_NE(f->refolded().find("folded with Unicode 1.1.0 data, this qorzl has " +
                               std::string(fold_unicode_version())),
            std::string::npos)
      << f->refolded();
  EXPECT_NE(f->refolded().find("1 record, 0 filed under a new key"), std::string::npos) << f->refolded();
  EXPECT_EQ(query(path, "SELECT unicode FROM file"), std::string(fold_unicode_version()) + ";");
}

TEST(Refold, AFileOfThisFoldIsOpenedWithoutOne) {
  TempDir dir;
  const auto path = dir / "f.dat";
  ASSERT_OK(make_entry_file(path));
  std::vector<std::string> ops;
  Options o;
  o.fault = [&](std::string_view, std::string_view op) {
    ops.emplace_back(op);
    return Status::Ok();
  };
  for (int i = 0; i < 2; ++i) {
    auto f = open_file(path, o);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->refolded(), "");
  }
  EXPECT_TRUE(ops.empty()) << ops.front();
}

}  // namespace
}  // namespace qorzl::btv::testing
