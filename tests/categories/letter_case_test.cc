// Letter case beyond ASCII as callers meet it: a name typed in small letters is stored with
// its capitals, found when typed in capitals and taken in any case; and a directory written
// with the old fold (ASCII letters only) is refolded when the host starts.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "tests/btv/old_files.h"
#include "tests/categories/people.h"

namespace qorzl::test {
namespace {

const std::string kEmile = "\xC3\x89mile";                   // Émile
const std::string kEmilePlomberie = "\xC3\x89mile Plomberie";
const std::string kAlex = "\xC3\xA0lex";                     // àlex, as an old makhdl left it

using LetterCase = People;

TEST_F(LetterCase, ANameTypedInSmallLettersIsStoredWithCapitalsAndFoundInCapitals) {
  op.type("a");
  for (const char* line : {"\xC3\xA9mile plomberie", "directory", "directory", "dirop",
                           "\xC3\xA9mile", "no", "yes"}) {
    op.type(line);
  }
  EXPECT_EQ(op.take_numbers(), (std::vector<int>{17, 18, 19, 20, 21, 22, 23, 24, 11}));
  const std::vector<catnfo> cats = d.categories();
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(str(cats[0].catnam), kEmilePlomberie);
  EXPECT_EQ(str(cats[0].modnam), kEmile);

  usr.type("s").type("\xC3\x89MILE PLOMBERIE");
  d.run();
  EXPECT_EQ(usr.take(), (std::vector<Shown>{{39, {}}, {40, {kEmilePlomberie, kEmile}}, {41, {}}}));
  EXPECT_EQ(str(usr.area().catnam), kEmilePlomberie);

  // Typed with a combining acute, the name is taken already.
  op.type("a");
  for (const char* line : {"E\xCC\x81MILE PLOMBERIE", "k", "k", "k", "m", "no", "yes"}) op.type(line);
  EXPECT_EQ(only(op.take(), 26).size(), 1u);
  EXPECT_EQ(catnames(d), (std::vector<std::string>{kEmilePlomberie}));
}

// One value per row of SQL on a file, as an operator with sqlite3 sees it.
std::vector<std::string> column(const std::filesystem::path& file, const char* sql) {
  std::vector<std::string> v;
  sqlite3* db = nullptr;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      v.emplace_back(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

int lines_with(const std::vector<std::string>& lines, const std::string& a, const std::string& b) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(a) != std::string::npos && l.find(b) != std::string::npos;
  return n;
}

TEST(LetterCaseOldDirectory, IsRefoldedAtStartUpAndListedInTheNewOrder) {
  Directory d;
  for (const std::string& name : {std::string("Zoo"), kAlex, kEmile}) {
    d.put_category(name, "DIRECTORY", "DIRECTORY", "MODS", "Mod " + name, 0);
  }
  d.put_entry(kEmile, "Gu\xC3\xA9rin", "555-1", "");
  d.stop();
  for (const filedef& f : kDataFiles) ASSERT_EQ(btv::testing::make_version_1(d.path() / f.name), "");
  // The old fold kept "É" as it was, before every small letter beyond ASCII.
  ASSERT_EQ(column(d.path() / kCategoryFile.name, "SELECT k0 FROM records ORDER BY k0"),
            (std::vector<std::string>{"ZOO", "\xC3\x89MILE", "\xC3\xA0LEX"}));

  d.restart();
  const std::vector<std::string>& console = d.console();
  EXPECT_EQ(lines_with(console, "keys refolded", ""), 3) << ::testing::PrintToString(console);
  EXPECT_EQ(lines_with(console, kCategoryFile.name, "3 records, 1 filed under a new key"), 1)
      << ::testing::PrintToString(console);
  EXPECT_EQ(lines_with(console, kEntryFile.name, "1 record, 1 filed under a new key"), 1)
      << ::testing::PrintToString(console);

  Person& usr = d.user("Usr", {"DIRECTORY"});
  usr.enter();
  usr.take();
  usr.type("l");
  d.run();
  EXPECT_EQ(usr.take(), (std::vector<Shown>{{14, {}},
                                            {15, {"1", "Zoo", "Mod Zoo"}},
                                            {15, {"2", kAlex, "Mod " + kAlex}},
                                            {15, {"3", kEmile, "Mod " + kEmile}},
                                            {16, {}},
                                            {10, {}}}));
  // The running numbers follow: 3 is Émile now, and its entry is filed under it.
  usr.type("s").type("3");
  d.run();
  EXPECT_EQ(usr.take_numbers(), (std::vector<int>{39, 40, 41}));
  EXPECT_EQ(str(usr.area().catnam), kEmile);
  usr.type("v").type("GU\xC3\x89RIN");
  EXPECT_EQ(only(usr.take(), 88), (std::vector<Shown>{{88, {"Gu\xC3\xA9rin", "555-1", ""}}}));

  const std::size_t lines = console.size();
  d.restart();
  EXPECT_EQ(lines_with(std::vector<std::string>(console.begin() + static_cast<std::ptrdiff_t>(lines),
                                                console.end()),
                       "keys refolded", ""),
            0);
}

}  // namespace
}  // namespace qorzl::test
