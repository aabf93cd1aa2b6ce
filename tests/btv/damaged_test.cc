// Damaged records, made straight in the database: a text field without its NUL, a short and
// a long record, a key column that is not its field's fold. Every read that reaches one fails
// as a refused read does, hands over nothing of it, and names the file and the position;
// key-only queries judge no record; rekey mends the key columns and nothing else.

#include "btv_testutil.h"
#include "tests/kit/param_name.h"
#include "tests/kit/damage.h"

namespace qorzl::btv::testing {
namespace {

using test::StoredRow;

struct Damage {
  const char* name;
  void (*edit)(StoredRow&);
  const char* says;      // in the error, after the position
  bool stays_in_run;     // still filed under key 0 "A", so the walk of that run reaches it
  const char* key1;      // its key 1 column afterwards, which a key-only query finds
};

const Damage kDamages[] = {
    {"tag without NUL", [](StoredRow& r) { test::unterminate(r, kTagOffset, kReclen); },
     "its tag has no NUL within its 31 bytes", true, "2"},
    {"short record", [](StoredRow& r) { test::resize(r, 150); }, "it is 150 bytes long, not 200",
     true, "2"},
    {"long record", [](StoredRow& r) { test::resize(r, 250); }, "it is 250 bytes long, not 200",
     true, "2"},
    {"key 0 column lies", [](StoredRow& r) { test::refile(r, 0, "B"); },
     "it is filed under key 0 as another text than its field holds", false, "2"},
    {"key 1 column lies", [](StoredRow& r) { test::refile(r, 1, "9"); },
     "it is filed under key 1 as another text than its field holds", true, "9"},
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

Options with_tag() {
  Options o;
  o.durability = Durability::normal;
  o.texts = {{"tag", kTagOffset, kTagLength}};
  return o;
}

class Damaged : public ::testing::TestWithParam<Damage> {
 protected:
  void SetUp() override {
    ASSERT_OK(make_entry_file(path_));
    f_ = open_file(path_, with_tag());
    ASSERT_TRUE(f_);
    pos_ = insert_all(*f_, {make_rec("a1", "A", "1"), make_rec("a2", "A", "2"),
                            make_rec("a3", "A", "3")});
    test::damage_row(path_, pos_[1], GetParam().edit);
    std::memset(buf_.bytes, 0xEE, sizeof buf_.bytes);
    untouched_ = buf_;
  }

  // The error of the read just failed names the file, the damaged record and its damage.
  void expect_named(const char* op) {
    const std::string& m = f_->last_error().message();
    EXPECT_EQ(f_->last_error().code(), Status::Code::corrupt) << m;
    EXPECT_NE(m.find(path_.string() + ": " + op + ": the record at position " +
                     std::to_string(pos_[1]) + " is damaged: " + GetParam().says),
              std::string::npos)
        << m;
  }
  bool untouched() const { return std::memcmp(buf_.bytes, untouched_.bytes, kReclen) == 0; }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "f.dat";
  std::unique_ptr<File> f_;
  std::vector<int32_t> pos_;
  Rec buf_{}, untouched_{};
};

TEST_P(Damaged, AReadAtItsPositionFailsWithNothingOfItAndNoCurrentRecord) {
  ASSERT_TRUE(f_->get_at(&buf_, pos_[0], 0));
  EXPECT_FALSE(f_->get_at(&buf_, pos_[1], 0));
  expect_named("get_at");
  EXPECT_EQ(f_->position(), 0);
  EXPECT_FALSE(f_->next_equal(&buf_));
  Rec zero{};
  EXPECT_EQ(std::memcmp(buf_.bytes, zero.bytes, kReclen), 0)
      << "an unchecked reader would take the earlier record, " << tag_of(buf_);
}

TEST_P(Damaged, TheWalkOfItsRunStopsAtItAndKeepsItsPlace) {
  ASSERT_TRUE(f_->get_at(&buf_, pos_[0], 0));
  untouched_ = buf_;
  if (GetParam().stays_in_run) {
    EXPECT_FALSE(f_->next_equal(&buf_));
    expect_named("next_equal");
    EXPECT_TRUE(untouched());
    EXPECT_EQ(f_->position(), pos_[0]);
  } else {
    ASSERT_TRUE(f_->next_equal(&buf_));  // filed elsewhere, it is no longer in the run
    EXPECT_EQ(tag_of(buf_), "a3");
  }
}

TEST_P(Damaged, KeyedReadsThatFindItFailAndKeyOnlyQueriesStillFindIt) {
  const std::string key1 = GetParam().key1;
  ASSERT_TRUE(f_->get_at(&buf_, pos_[0], 0));
  untouched_ = buf_;
  EXPECT_FALSE(f_->get(&buf_, key1.c_str(), 1, 5));
  expect_named("get");
  EXPECT_TRUE(untouched());
  EXPECT_EQ(f_->position(), pos_[0]);
  EXPECT_FALSE(f_->get(&buf_, key1.c_str(), 1, 9));
  EXPECT_TRUE(untouched());
  EXPECT_TRUE(f_->get(nullptr, key1.c_str(), 1, 55));
  EXPECT_EQ(f_->position(), pos_[1]);
}

TEST_P(Damaged, InsideATransactionTheReadFailsItAndUndoesItsWrites) {
  ASSERT_OK(f_->begin());
  Rec added = make_rec("added", "C", "4");
  ASSERT_TRUE(f_->insert(&added));
  EXPECT_FALSE(f_->get_at(&buf_, pos_[1], 0));
  EXPECT_TRUE(f_->failed());
  EXPECT_TRUE(f_->failed_reading());
  EXPECT_FALSE(f_->insert(&added)) << "a write after the failed read";
  Status s = f_->commit();
  EXPECT_EQ(s.code(), Status::Code::corrupt);
  EXPECT_NE(s.message().find("position " + std::to_string(pos_[1])), std::string::npos)
      << s.message();
  EXPECT_EQ(f_->count(), 3);
  EXPECT_FALSE(f_->get(&buf_, "C", 0, 5)) << "the insert before the failed read was kept";

  ASSERT_OK(f_->begin());  // the next transaction starts clean
  EXPECT_FALSE(f_->failed_reading());
  ASSERT_TRUE(f_->insert(&added));
  EXPECT_OK(f_->commit());
}

INSTANTIATE_TEST_SUITE_P(Each, Damaged, ::testing::ValuesIn(kDamages),
                         test::RowName());

TEST(Rekey, FilesTheRecordUnderItsFieldsAgainAndRefusesAWrongLength) {
  TempDir dir;
  const auto path = dir / "f.dat";
  ASSERT_OK(make_entry_file(path));
  auto f = open_file(path, with_tag());
  ASSERT_TRUE(f);
  auto pos = insert_all(*f, {make_rec("a1", "A", "1"), make_rec("short", "A", "2")});
  test::damage_row(path, pos[0], [](StoredRow& r) {
    test::refile(r, 0, "B");
    test::refile(r, 1, "9");
  });
  test::damage_row(path, pos[1], [](StoredRow& r) { test::resize(r, 150); });
  Rec buf;
  ASSERT_FALSE(f->get_at(&buf, pos[0], 0));

  ASSERT_OK(f->begin());
  EXPECT_TRUE(f->rekey(pos[0])) << f->last_error().ToString();
  EXPECT_OK(f->commit());
  EXPECT_TRUE(f->get(&buf, "a", 0, 5));
  EXPECT_EQ(tag_of(buf), "a1");
  EXPECT_TRUE(f->get(&buf, "1", 1, 5));
  EXPECT_FALSE(f->get(nullptr, "9", 1, 55));

  ASSERT_OK(f->begin());
  EXPECT_FALSE(f->rekey(pos[1]));
  EXPECT_NE(f->last_error().message().find("150 bytes long, not 200"), std::string::npos)
      << f->last_error().ToString();
  f->rollback();
  ASSERT_OK(f->begin());
  EXPECT_FALSE(f->rekey(999));
  EXPECT_EQ(f->last_error().code(), Status::Code::not_found) << f->last_error().ToString();
  f->rollback();
}

TEST(TextFields, ATextFieldOutsideTheRecordIsRefusedAtOpen) {
  TempDir dir;
  ASSERT_OK(make_entry_file(dir / "f.dat"));
  std::unique_ptr<File> f;
  Options o;
  o.texts = {{"tail", 190, 11}};
  Status s = File::open(dir / "f.dat", kReclen, o, &f);
  EXPECT_EQ(s.code(), Status::Code::invalid);
  EXPECT_NE(s.message().find("tail (offset 190, length 11) does not lie inside"), std::string::npos)
      << s.message();
}

}  // namespace
}  // namespace qorzl::btv::testing
