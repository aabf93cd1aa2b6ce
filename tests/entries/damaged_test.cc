// Damaged records written straight into the data files while the host runs: a text field
// without its NUL, a short and a long record, key columns that disagree with their record.
// The module is never handed one: the walk or the dialogue that reaches it ends on the
// module's own "nothing found" path, the user is told the step was not kept, the console gets
// one line naming the file and the position, and everyone else goes on as before.
#include <cstddef>

#include "tests/entries/fixture.h"
#include "tests/kit/damage.h"
#include "tests/kit/param_name.h"

namespace qorzl::test {
namespace {

constexpr int kBound = 50;  // status cycles a walk of this directory could ever need

struct Damage {
  const char* name;
  void (*edit)(StoredRow&);
};

const Damage kEntryDamages[] = {
    // The last text field and the reserved bytes after it: a reader that trusted the field
    // would run past the record buffer.
    {"note and the reserved bytes without NUL",
     [](StoredRow& r) { unterminate(r, offsetof(recnfo, notemsg), sizeof(recnfo)); }},
    {"title without NUL",
     [](StoredRow& r) {
       unterminate(r, offsetof(recnfo, title), offsetof(recnfo, title) + sizeof(recnfo::title));
     }},
    {"short record", [](StoredRow& r) { resize(r, 150); }},
    {"long record", [](StoredRow& r) { resize(r, 250); }},
    {"composite key column disagrees", [](StoredRow& r) { refile(r, 1, "DOCTORS_!!_BAKERY"); }},
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedRecords : public EntryTest {
 protected:
  // Damages the record filed under key k as folded in file; returns its position.
  int32_t damage(const filedef& file, int k, const std::string& folded, void (*edit)(StoredRow&)) {
    const std::filesystem::path path = d.path() / file.name;
    int32_t pos = stored_position(path, k, folded);
    damage_row(path, pos, edit);
    console_before_ = d.console().size();
    return pos;
  }

  // Delivers the user's status events until none is left; fails past the bound.
  void settle(Person& p) {
    int n = 0;
    while (p.queued() > 0 && n < kBound) {
      p.step();
      ++n;
    }
    EXPECT_EQ(p.queued(), 0) << "the walk was still running after " << kBound << " cycles";
  }

  // The messages shown, without the host's notice; whether the notice was among them.
  static Msgs module_part(const Msgs& shown, bool* noticed) {
    Msgs v;
    *noticed = false;
    for (const Shown& s : shown) {
      if (s.msgno == 0) {
        *noticed = true;
        EXPECT_NE(s.values.at(0).find("could not read"), std::string::npos) << s.values.at(0);
      } else {
        v.push_back(s);
      }
    }
    return v;
  }

  // The console lines written since the damage.
  std::vector<std::string> new_console() const {
    return {d.console().begin() + static_cast<long>(console_before_), d.console().end()};
  }

  // One console line since the damage, naming the failed read, the file and the position.
  void expect_one_console_line(const char* file, int32_t pos) {
    std::vector<std::string> lines = new_console();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("read failed: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(file), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("the record at position " + std::to_string(pos) + " is damaged"),
              std::string::npos)
        << lines[0];
  }

  // Another user lists a category untouched by the damage, as before, with no notice.
  void others_go_on() {
    Person& o = at(d.user("Other", {"DIRECTORY"}), "Zoo");
    o.type("l");
    settle(o);
    EXPECT_EQ(o.take(), (Msgs{m(45), m(47, {"Lion", "1", "big", " "}),
                              m(47, {"Tiger", "2", "bigger", " "}), m(49), m(41)}));
  }

  std::size_t console_before_ = 0;
};

class DamagedEntry : public DamagedRecords, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedEntry, TheListingStopsBeforeItAndEndsAtTheMenu) {
  Person& r = at(reader(), "Doctors");
  int32_t pos = damage(kEntryFile, 1, "DOCTORS_!!_BAKER", GetParam().edit);
  r.type("l");
  settle(r);
  bool noticed = false;
  EXPECT_EQ(module_part(r.take(), &noticed),
            (Msgs{m(45), m(47, {"Adams", "555-1", "gp", " "}), m(49), m(41)}));
  EXPECT_TRUE(noticed);
  EXPECT_EQ(r.substate(), 40);
  expect_one_console_line("qorzlrec.dat", pos);

  // The user's next step is served as ever, and so is everyone else.
  r.type("l");
  settle(r);
  module_part(r.take(), &noticed);
  EXPECT_TRUE(noticed) << "the record is still damaged";
  others_go_on();
  EXPECT_EQ(new_console().size(), 2u);
}

TEST_P(DamagedEntry, ASearchStopsBeforeIt) {
  Person& r = at(reader(), "Doctors");
  damage(kEntryFile, 1, "DOCTORS_!!_BAKER", GetParam().edit);
  r.type("s").type("a");
  settle(r);
  bool noticed = false;
  EXPECT_EQ(module_part(r.take(), &noticed),
            (Msgs{m(84), m(85), m(47, {"Adams", "555-1", "gp", " "}), m(49), m(86, {"1", "a"}),
                  m(41)}));
  EXPECT_TRUE(noticed);
  EXPECT_EQ(r.substate(), 40);
}

INSTANTIATE_TEST_SUITE_P(Each, DamagedEntry, ::testing::ValuesIn(kEntryDamages),
                         RowName());

// Found by its title through the index alone, the damaged entry is then read at its
// position, which fails: the dialogue says no such entry, never showing the entry an earlier
// call left in the record buffer (Carter, the listing's last).
struct ByTitle {
  const char* name;
  std::vector<std::string> lines;
  Msgs shown;  // after the title, the notice aside
};

const ByTitle kByTitle[] = {
    {"view", {"v", "Baker"}, {m(71), m(42)}},
    {"edit", {"e", "Baker"}, {m(71)}},
    {"delete", {"d", "Baker"}, {m(81)}},
};

void PrintTo(const ByTitle& b, std::ostream* os) { *os << b.name; }

class DamagedByTitle : public DamagedRecords, public ::testing::WithParamInterface<ByTitle> {};

TEST_P(DamagedByTitle, SaysNoSuchEntryAndKeepsIt) {
  Person& e = at(editor(), "Doctors");
  int32_t pos = damage(kEntryFile, 1, "DOCTORS_!!_BAKER", kEntryDamages[1].edit);
  e.type("l");
  settle(e);
  e.take();
  console_before_ = d.console().size();
  for (std::size_t i = 0; i + 1 < GetParam().lines.size(); ++i) e.type(GetParam().lines[i]);
  e.take();
  e.type(GetParam().lines.back());
  bool noticed = false;
  EXPECT_EQ(module_part(e.take(), &noticed), GetParam().shown);
  EXPECT_TRUE(noticed);
  EXPECT_EQ(e.substate(), 40);
  expect_one_console_line("qorzlrec.dat", pos);
  EXPECT_EQ(titles("Doctors").size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Each, DamagedByTitle, ::testing::ValuesIn(kByTitle),
                         RowName());

// A category filed under a key greater than its name: each "next category after this name"
// found it again, and the listing never ended.
TEST_F(DamagedRecords, ACategoryFiledUnderAnotherNameEndsTheCategoryListing) {
  Person& r = reader();
  r.enter();
  r.take();
  int32_t pos = damage(kCategoryFile, 0, "DOCTORS", [](StoredRow& row) { refile(row, 0, "DOCZ"); });
  r.type("l");
  settle(r);
  bool noticed = false;
  EXPECT_EQ(module_part(r.take(), &noticed),
            (Msgs{m(14), m(15, {"1", "Doc", "Ann"}), m(16), m(10)}));
  EXPECT_TRUE(noticed);
  EXPECT_EQ(r.substate(), 1);
  expect_one_console_line("qorzlcat.dat", pos);
}

// The lines of an entry whose last line runs into the reserved bytes: shown as none, and the
// entry's own line is still listed.
TEST_F(DamagedRecords, DamagedLinesAreNotShown) {
  d.put_lines("Zoo", "Tiger", "stripes", "", "", "");
  Person& r = at(reader(), "Zoo");
  int32_t pos = damage(kAddFile, 0, "ZOO_!!_TIGER", [](StoredRow& row) {
    unterminate(row, offsetof(addnfo, infol4), sizeof(addnfo));
  });
  r.type("v").type("Tiger");
  settle(r);
  bool noticed = false;
  Msgs shown = module_part(r.take(), &noticed);
  EXPECT_TRUE(noticed);
  for (const Shown& s : shown) {
    for (const std::string& v : s.values) {
      EXPECT_EQ(v.find("stripes"), std::string::npos) << "damaged lines shown: " << v;
    }
  }
  expect_one_console_line("qorzladd.dat", pos);
}

}  // namespace
}  // namespace qorzl::test
