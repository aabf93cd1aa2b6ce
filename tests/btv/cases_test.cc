// The keyed-file reads as a table of cases: each case seeds a file and plays reads, checking
// after every step which record is current, what was read and where the file stands.
#include <map>
#include <ostream>

#include "backend.h"
#include "tests/kit/param_name.h"

namespace qorzl::btv::testing {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Plays a table of cases against a keyed file: each row seeds a fresh store, then its steps run in
// turn and each result is compared with the record the step wants. The seeds go in through
// insert_all, and the positions it returns are mapped by tag, so steps name records rather than
// numbers. The current record and its key order carry over from step to step, which makes the
// order within a row part of the case. A second suite opens two files side by side and checks that
// this state belongs to each file. Both suites run on the backends in kBackends.
struct Seed {
  // Must be unique within a case and not empty, since the test maps records and positions by tag
  // and an empty want means a miss. At most 30 bytes, so that a NUL is left in the 31-byte field
  // for tag_of to stop at.
  std::string tag;
  std::string k0;  // raw bytes of the key field, leftovers after a NUL included
  std::string k1;
};

// One flat struct serves all kinds of step; the builders below leave blank what a kind does not
// use.
struct Step {
  enum class Kind { get, at_tag, at_pos, next, erase } kind = Kind::get;
  // In the table 5 asks for an equal key, 8 for a greater one, 9 for greater or equal and 12 for
  // the first in key order; 55 and 62 are 5 and 12 without handing over the record.
  int op = 0;
  int keynum = 0;
  std::string key;   // get: the key buffer's raw bytes
  std::string tag;   // at_tag: read at this record's position
  int32_t pos = 0;   // at_pos: read at this position
  std::string want;  // tag of the record found; empty: nothing found
};

// Takes a string_view so that a key written with the sv suffix keeps the bytes after its NUL;
// "AB\0C" as a plain literal would arrive as "AB".
Step get(int op, int keynum, std::string_view key, std::string want) {
  return {Step::Kind::get, op, keynum, std::string(key), "", 0, std::move(want)};
}
Step first(int op, int keynum, std::string want) { return get(op, keynum, "", std::move(want)); }
// The tag is looked up when the step runs, and an erased record keeps its entry in the map. That
// is how a row reads a deleted position on purpose.
Step at(std::string tag, int keynum, std::string want) {
  return {Step::Kind::at_tag, 0, keynum, "", std::move(tag), 0, std::move(want)};
}
// Has no want because such a step expects a miss: the position is unused, or the key number is one
// the file does not have.
Step at_pos(int32_t pos, int keynum) { return {Step::Kind::at_pos, 0, keynum, "", "", pos, ""}; }
// Carries no key number: the order comes from the last read that set the current record.
Step next(std::string want) { return {Step::Kind::next, 0, 0, "", "", 0, std::move(want)}; }
// Removes the current record, so an earlier step must have found one.
Step erase() { return {Step::Kind::erase, 0, 0, "", "", 0, ""}; }

struct Case {
  const char* name;
  std::vector<Seed> seed;
  std::vector<Step> steps;
};

// 31 is the length of key 0, so make_rec leaves no NUL in the field and key 1's bytes follow
// directly. A fold that ran on to a NUL would take them in. Both strings must stand above kCases,
// which copies them during its own initialisation.
const std::string k31(31, 'A');  // a key that fills its whole field
const std::string k30(30, 'A');

// Rows depend on the order of their seeds as well as their steps. In the row on duplicates, CAT,
// cat and Cat are one key and come back as c1, c2, c3, the order of insertion, although their key
// 1 texts are Z, A and M. In the row on folding, "ab" precedes "A_" because letters fold to
// capitals: B is 0x42 and the underscore 0x5F, while a small b, 0x62, would sort after it.
const Case kCases[] = {
    {"equal ignores leftovers in the key buffer",
     {{"ab", "AB", "1"}, {"abc", "ABC", "2"}},
     {get(5, 0, "AB\0C"sv, "ab"), get(5, 0, "ABC\0D"sv, "abc"), get(55, 0, "AB\0CDE"sv, "ab"),
      get(5, 1, "1\0ZZZ"sv, "ab")}},
    {"equal ignores leftovers in stored keys",
     {{"ab", "AB\0CDEF"s, "1\0XY"s}, {"abcdef", "ABCDEF", "2"}},
     {get(5, 0, "AB", "ab"), next(""), get(5, 0, "ABCDEF", "abcdef"), get(5, 0, "AB\0CDEF"sv, "ab"),
      get(55, 1, "1", "ab"), get(8, 0, "AB", "abcdef")}},
    {"a short name is not a prefix match",
     {{"abc", "ABC", "1"}},
     {get(5, 0, "AB", ""), get(55, 0, "AB", ""), get(9, 0, "AB", "abc"), get(8, 0, "AB", "abc"),
      get(8, 0, "ABC", ""), get(5, 0, "ABCD", "")}},
    {"letter case variants are one key",
     {{"lo", "alpha", "1"}, {"up", "ALPHA", "2"}, {"mix", "AlPhA", "3"}},
     {get(5, 0, "Alpha", "lo"), next("up"), next("mix"), next(""), get(9, 0, "ALPHA", "lo"),
      get(55, 0, "aLpHa", "lo"), get(8, 0, "alph", "lo")}},
    {"duplicates come back in insertion order",
     {{"c1", "CAT", "Z"}, {"d1", "DOG", "Y"}, {"c2", "cat", "A"}, {"b1", "BEE", "B"}, {"c3", "Cat", "M"}},
     {first(12, 0, "b1"), next(""), get(5, 0, "cat", "c1"), next("c2"), next("c3"), next(""),
      get(8, 0, "BEE", "c1"), get(9, 0, "CAT", "c1"), get(8, 0, "CAT", "d1")}},
    {"next stops at the end of a run and at the end of the file",
     {{"a1", "A", "1"}, {"b1", "B", "2"}, {"a2", "A", "3"}},
     {get(5, 0, "A", "a1"), next("a2"), next(""), next(""), get(5, 0, "B", "b1"), next(""),
      first(12, 1, "a1"), next(""), get(5, 1, "3", "a2"), next("")}},
    {"get greater past the last key finds nothing and keeps the current record",
     {{"a", "A", "1"}, {"z", "Z", "2"}},
     {get(5, 0, "A", "a"), get(8, 0, "Z", ""), get(8, 0, "\xFF", ""), get(9, 0, "ZZ", ""),
      get(5, 0, "Q", ""), next("")}},
    {"get first on an empty file",
     {},
     {first(12, 0, ""), first(62, 0, ""), first(12, 1, ""), first(62, 1, ""), next(""),
      get(9, 0, "", "")}},
    {"key-only operations read nothing into the buffer",
     {{"a", "A", "A_!!_T"}, {"b", "B", "B_!!_T"}},
     {get(55, 0, "a", "a"), first(62, 0, "a"), get(55, 1, "a_!!_t", "a"), get(55, 1, "B_!!_t", "b"),
      get(55, 0, "C", ""), first(62, 1, "a"), at("a", 0, "a")}},
    {"a read at a position makes its key the order of the next read",
     {{"a1", "CAT", "CAT_!!_B"}, {"a2", "CAT", "CAT_!!_A"}, {"x", "DOG", "CAT_!!_A"}},
     {get(55, 1, "CAT_!!_A", "a2"), at("a2", 1, "a2"), next("x"), next(""), at("a1", 0, "a1"),
      next("a2"), next(""), at("a1", 1, "a1"), next(""), at("x", 0, "x"), next("")}},
    {"a deleted position reads nothing and leaves no current record",
     {{"a1", "A", "1"}, {"a2", "A", "2"}, {"a3", "A", "3"}},
     {at("a2", 0, "a2"), erase(), next(""), at("a1", 0, "a1"), at("a2", 0, ""), next(""),
      at("a1", 0, "a1"), next("a3"), get(5, 1, "2", "")}},
    {"a position never used reads nothing and leaves no current record",
     {{"a", "A", "1"}, {"a2", "A", "2"}},
     {get(5, 0, "A", "a"), at_pos(999, 0), next(""), get(5, 0, "A", "a"), at_pos(0, 0), next(""),
      get(5, 0, "A", "a"), at_pos(-7, 0), next(""), get(5, 0, "A", "a"), at_pos(1, 5), next("")}},
    {"keys fold letter case, ASCII letters as capitals, and order by the folded bytes",
     {{"us", "A_", "1"}, {"ab", "ab", "2"}, {"e_acute", "\xC3\xA9", "3"}, {"z", "z", "4"},
      {"bracket", "[", "5"}, {"E_acute", "\xC3\x89", "6"}},
     {first(12, 0, "ab"), get(8, 0, "AB", "us"), get(8, 0, "A_", "z"), get(8, 0, "Z", "bracket"),
      get(8, 0, "[", "e_acute"), next("E_acute"), next(""), get(8, 0, "\xC3\x89", ""),
      get(5, 0, "\xC3\x89", "e_acute"), get(9, 0, "\xC3\xA9", "e_acute"), get(5, 0, "a_", "us")}},
    {"next with equal key stays inside a name that differs only in case beyond ASCII",
     {{"c1", "\xC3\x89mile", "1"}, {"x1", "\xC3\x89milie", "2"}, {"c2", "\xC3\x89MILE", "3"},
      {"x2", "Emile", "4"}, {"c3", "e\xCC\x81mile", "5"}, {"x3", "\xC3\xA9mile_", "6"}},
     {get(5, 0, "\xC3\xA9MILE", "c1"), next("c2"), next("c3"), next(""),
      get(9, 0, "EMILE", "x2"), next(""), get(8, 0, "E\xCC\x81MILE", "x3"), next(""),
      get(8, 0, "\xC3\xA9mile_", "x1"), get(55, 0, "E\xCC\x81mIlE", "c1")}},
    {"bytes that are not UTF-8 fold as themselves",
     {{"lone", "ab\xC3", "1"}, {"LONE", "AB\xC3", "2"}, {"whole", "ab\xC3\xA9", "3"},
      {"ff", "\xFF", "4"}},
     {get(5, 0, "Ab\xC3", "lone"), next("LONE"), next(""), get(5, 0, "AB\xC3\x89", "whole"),
      next(""), get(5, 0, "ab\xC3\x89x", ""), get(9, 0, "\xFE", "ff")}},
    {"a key that fills its field ends at the field",
     {{"full", k31, "B_follows"}, {"short", k30, "C"}},
     {get(5, 0, k31 + "B", "full"), get(5, 0, k31, "full"), get(5, 0, k30, "short"), next(""),
      get(8, 0, k30, "full"), get(5, 0, k31 + "\0"s, "full")}},
    {"an empty key is a key like any other",
     {{"e", "", "1"}, {"a", "A", "2"}, {"e2", "\0junk"s, "3"}},
     {first(12, 0, "e"), next("e2"), get(5, 0, "", "e"), get(5, 0, "\0junk"sv, "e"),
      get(8, 0, "", "a"), get(9, 0, "", "e"), get(55, 0, "", "e")}},
    {"greater or equal lands on the first of equal keys, greater skips the run",
     {{"b1", "B", "1"}, {"a", "A", "2"}, {"b2", "b", "3"}, {"c", "C", "4"}},
     {get(9, 0, "b", "b1"), next("b2"), get(8, 0, "A", "b1"), get(8, 0, "b", "c"),
      get(9, 0, "AZ", "b1"), get(8, 0, "AB\0C"sv, "b1"), get(9, 0, "B\0C"sv, "b1")}},
    {"unknown operations and key numbers find nothing and keep the current record",
     {{"a", "A", "1"}, {"a2", "A", "2"}},
     {get(5, 0, "A", "a"), get(6, 0, "A", ""), get(5, 2, "A", ""), get(5, -1, "A", ""),
      get(0, 0, "A", ""), next("a2")}},
};

// googletest finds this by argument-dependent lookup, so it must stay in Case's namespace. It
// makes a failure show the row's name instead of a dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KeyedReads : public ::testing::TestWithParam<std::tuple<Case, Backend>> {};

TEST_P(KeyedReads, PlaysItsSteps) {
  const Case& c = std::get<0>(GetParam());
  Store store(std::get<1>(GetParam()));
  QORZL_REQUIRE_STORE(store);
  ASSERT_OK(store.create("f"));
  // Normal durability is enough, as no step depends on a sync.
  auto f = store.open("f", {Durability::normal, {}});
  ASSERT_TRUE(f);

  // Holds the bytes as inserted, to compare whole records with later.
  std::map<std::string, Rec> recs;
  std::vector<Rec> seed;
  for (const Seed& s : c.seed) {
    seed.push_back(make_rec(s.tag, s.k0, s.k1));
    recs[s.tag] = seed.back();
  }
  // Positions come back in seed order, so index i belongs to seed i.
  std::vector<int32_t> positions = insert_all(*f, seed);
  std::map<std::string, int32_t> pos;
  for (std::size_t i = 0; i < c.seed.size(); ++i) pos[c.seed[i].tag] = positions[i];
  ASSERT_OK(f->begin());  // the erase steps write inside a transaction, as the host does

  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& st = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    Rec buf;
    // Filled with a byte that make_rec does not use as filler, so a write into the buffer shows up
    // against the copy kept in untouched.
    std::memset(buf.bytes, 0xEE, sizeof buf.bytes);
    const Rec untouched = buf;
    const int32_t before = f->position();
    bool found = false;
    bool reads = true;  // whether a found record lands in the buffer
    switch (st.kind) {
      case Step::Kind::get: {
        // Padded with NULs to 71 bytes, more than the longer key's 65, because get receives a bare
        // pointer and no length.
        std::string k = key_buf(st.key, 70);
        found = f->get(&buf, k.data(), st.keynum, st.op);
        reads = st.op < 50;
        break;
      }
      case Step::Kind::at_tag:
        // Without this check a misspelt tag would make pos[] add an entry of 0, and a step that
        // wants nothing would pass by reading position 0.
        ASSERT_TRUE(pos.count(st.tag)) << st.tag;
        found = f->get_at(&buf, pos[st.tag], st.keynum);
        break;
      case Step::Kind::at_pos: found = f->get_at(&buf, st.pos, st.keynum); break;
      case Step::Kind::next: found = f->next_equal(&buf); break;
      case Step::Kind::erase:
        ASSERT_TRUE(f->erase()) << f->last_error().ToString();
        // Position 0 stands for no current record.
        EXPECT_EQ(f->position(), 0);
        // Skips the checks below, which are about reads; an erase touches no buffer.
        continue;
    }
    EXPECT_EQ(found, !st.want.empty()) << "wanted " << (st.want.empty() ? "nothing" : st.want)
                                       << ", buffer holds " << tag_of(buf);
    if (found && !st.want.empty()) {
      EXPECT_EQ(f->position(), pos[st.want]);
      if (reads) {
        // Compares the full record, filler and leftovers after a NUL included: folding applies to
        // the keys, and the stored record must come back as it went in.
        EXPECT_EQ(0, std::memcmp(buf.bytes, recs[st.want].bytes, kReclen))
            << "read " << tag_of(buf) << ", wanted all bytes of " << st.want;
      } else {
        EXPECT_EQ(0, std::memcmp(buf.bytes, untouched.bytes, kReclen)) << "a key-only read wrote";
      }
    } else {
      EXPECT_EQ(0, std::memcmp(buf.bytes, untouched.bytes, kReclen)) << "a miss wrote";
      // The two kinds of miss differ. After at_pos(999, 0) the position is 0 and a following next
      // finds nothing; after a get of a key greater than "Z" misses, the file still stands on the
      // record it had.
      bool clears = st.kind == Step::Kind::at_tag || st.kind == Step::Kind::at_pos;
      EXPECT_EQ(f->position(), clears ? 0 : before);
    }
  }
  // Must succeed after the misses too: finding nothing, or passing an unknown operation or key
  // number, does not fail the transaction.
  EXPECT_OK(f->commit());
}

// Test names may hold just letters, digits and underscores and must be unique. The row names are
// sentences, hence param_name, and the backend's name tells apart the same row run on two
// backends.
INSTANTIATE_TEST_SUITE_P(Table, KeyedReads, ::testing::Combine(::testing::ValuesIn(kCases), kBackends),
                         [](const ::testing::TestParamInfo<std::tuple<Case, Backend>>& info) {
                           return test::param_name(std::get<0>(info.param).name) + "_" +
                                  backend_name(std::get<1>(info.param));
                         });

class Currency : public ::testing::TestWithParam<Backend> {};

// Each open file keeps its own current record and order; working on one leaves the other's.
TEST_P(Currency, TwoFilesKeepTheirOwn) {
  // Both files come from one store, so state kept per store instead of per file would show up
  // here.
  Store store(GetParam());
  QORZL_REQUIRE_STORE(store);
  ASSERT_OK(store.create("a"));
  ASSERT_OK(store.create("b"));
  auto a = store.open("a");
  auto b = store.open("b");
  ASSERT_TRUE(a && b);
  auto pa = insert_all(*a, {make_rec("a1", "K", "1"), make_rec("a2", "K", "2"), make_rec("a3", "K", "3")});
  auto pb = insert_all(*b, {make_rec("b1", "K", "1"), make_rec("b2", "K", "2")});

  Rec buf;
  ASSERT_TRUE(a->get(&buf, "K", 0, 5));
  ASSERT_TRUE(b->get_at(&buf, pb[1], 1));  // b on key 1, at its second record
  EXPECT_FALSE(b->next_equal(&buf));        // key 1 is unique: b's own order holds
  ASSERT_TRUE(a->next_equal(&buf));          // a still walks key 0 from a1
  EXPECT_EQ(tag_of(buf), "a2");
  EXPECT_EQ(a->position(), pa[1]);

  // Lands on b1, the first of b's run, so the erase empties pb[0] and the read at that position
  // misses.
  ASSERT_TRUE(b->get(&buf, "K", 0, 5));
  ASSERT_TRUE(b->erase());                   // b has no current record now
  EXPECT_FALSE(b->get_at(&buf, pb[0], 0));   // nor after a miss
  EXPECT_EQ(a->position(), pa[1]);
  ASSERT_TRUE(a->next_equal(&buf));
  EXPECT_EQ(tag_of(buf), "a3");
  // b2 is still filed under "K", but with no current record there is no run to continue.
  EXPECT_FALSE(b->next_equal(&buf));
}

INSTANTIATE_TEST_SUITE_P(On, Currency, kBackends, BackendName());

}  // namespace
}  // namespace qorzl::btv::testing
