// A reference model: random operations, with a printed seed, run against a keyed file and
// against std::multimap indexes, compared after every step.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>

#include "backend.h"

namespace qorzl::btv::testing {
namespace {

// A small record, so runs of equal keys are long and keys often fill their fields.
constexpr int kLen = 24;
// The two keys lie back to back in bytes 0 to 5 and 6 to 10, so text that fills the first runs
// into the second with no NUL between. Gen::record starts the payload at byte 11, which must move
// if these do.
const std::vector<KeySpec> kKeys = {{0, 6, true}, {6, 5, true}};  // the model holds duplicates
using Bytes = std::string;

// The fold the files promise, written out plainly for the few characters the keys are made
// of: ASCII letters upper case; "É", and "e" or "E" with a combining acute, as "é"; every other
// byte (a lone lead byte too) as it is.
std::string model_fold(const char* p, int len) {
  std::string out;
  auto at = [&](int i, std::string_view s) {
    // The length test comes first, so nothing past the field is read and a letter cut by the
    // field's end does not match: its bytes are then kept one by one.
    return i + static_cast<int>(s.size()) <= len && std::string_view(p + i, s.size()) == s;
  };
  for (int i = 0; i < len && p[i] != '\0'; ++i) {
    char c = p[i];
    if (at(i, "\xC3\x89") || ((c == 'e' || c == 'E') && at(i + 1, "\xCC\x81"))) {
      out += "\xC3\xA9";
      // The loop's own ++i takes the last byte: "É" is two bytes, so 1 is added here, and "e" with
      // its accent is three, so 2. A small "é" needs no case, since neither of its bytes is an
      // ASCII letter.
      i += c == '\xC3' ? 1 : 2;
      continue;
    }
    out += ('a' <= c && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  return out;
}

// Everything a rollback restores, kept as plain values so that one copy is a full snapshot. Each
// index maps a folded key to positions, and equal keys stand in rising position.
struct State {
  std::map<int32_t, Bytes> recs;
  std::vector<std::multimap<std::string, int32_t>> index{kKeys.size()};
  // Being part of the state, this goes back with a rollback: if position 5 is undone, the next
  // insert gets 5 again, unless gaps is set.
  int32_t seq = 0;
};

// A cur of 0 means no current record; otherwise key is the folded text of that record under
// keynum, and next_equal goes on from there. Outside a transaction, before is empty between calls,
// as every write ends in commit_now or fail.
struct Model {
  State st;
  std::optional<State> before;  // the state at the transaction's first write
  int32_t cur = 0;
  int keynum = 0;
  std::string key;
  bool in_txn = false;
  bool failed = false;
  std::string armed;  // the fault seam's one-shot refusal, set alongside the file's
  // PostgreSQL's identity column hands out a position even to an insert that is then undone:
  // never reused either way, but a rollback leaves a gap there.
  bool gaps = false;
  // Kept outside State so that restoring a snapshot does not take it back.
  int32_t handed_out = 0;

  std::string fold(const Bytes& r, int k) const {
    return model_fold(r.data() + kKeys[k].offset, kKeys[k].length);
  }
  void clear() {
    cur = 0;
    keynum = 0;
    key.clear();
  }
  void make_current(int32_t pos, int k, std::string folded) {
    cur = pos;
    keynum = k;
    key = std::move(folded);
  }
  void index_add(int32_t pos, const Bytes& r) {
    for (int k = 0; k < static_cast<int>(kKeys.size()); ++k) {
      auto& ix = st.index[k];
      std::string f = fold(r, k);
      // A plain insert would put the entry last among its equals. If position 2 of the run 2, 5 is
      // updated under the same key, it must go back before 5, so the loop looks for the first
      // larger position.
      auto range = ix.equal_range(f);
      auto hint = range.first;
      while (hint != range.second && hint->second < pos) ++hint;
      ix.emplace_hint(hint, f, pos);  // equal keys stay in position order
    }
  }
  // Needs the record as it was indexed, since its fold is what finds the entry; callers run this
  // before they change or erase the stored bytes.
  void index_remove(int32_t pos, const Bytes& r) {
    for (int k = 0; k < static_cast<int>(kKeys.size()); ++k) {
      auto& ix = st.index[k];
      auto range = ix.equal_range(fold(r, k));
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == pos) {
          ix.erase(it);
          break;
        }
      }
    }
  }

  bool seam(const char* op) {
    if (armed == op) {
      armed.clear();
      return false;
    }
    return true;
  }
  // Undoes the whole transaction, not just the refused write, but leaves in_txn set: later writes
  // are turned away until commit or rollback ends it. With no earlier write there is nothing to
  // restore, and the current record stays.
  void fail() {
    failed = true;
    if (before) {
      st = std::move(*before);
      // Moving from the snapshot does not empty the optional. Without the reset, a later commit or
      // rollback would take it for a live one.
      before.reset();
      clear();
    }
  }
  bool commit_now() {
    if (!seam("commit")) {
      fail();
      return false;
    }
    before.reset();
    return true;
  }
  // Mirrors a write: the refusals, the fault seam, then the change and, alone, its commit.
  template <class Change>
  bool write(const char* op, bool needs_current, Change change) {
    // The order of these checks decides whether a refusal is used up. A write turned away because
    // the transaction has failed, or for want of a current record, never asks the seam, so an
    // armed refusal stays armed, and run_model compares that with the file after each step.
    if (in_txn && failed) return false;
    if (needs_current && cur == 0) {
      fail();
      return false;
    }
    if (!seam(op)) {
      fail();
      return false;
    }
    // Taken only after the seam agrees, and only once per transaction: a second write must not
    // replace the state from before the first.
    if (!before) before = st;
    change();
    return in_txn || commit_now();
  }

  // The key buffer must hold at least the key's full length. Ops 5 and 55 want an equal key, 8 a
  // greater one, 9 an equal or greater one, and the rest take the first entry. Of equal keys the
  // lowest position is found. A miss leaves the current record alone.
  bool get(const std::string& keybuf, int k, int op, Bytes* out) {
    auto& ix = st.index[k];
    std::string f = model_fold(keybuf.data(), kKeys[k].length);
    auto it = ix.end();
    switch (op) {
      case 5:
      case 55:
        it = ix.lower_bound(f);
        if (it != ix.end() && it->first != f) it = ix.end();
        break;
      case 8: it = ix.upper_bound(f); break;
      case 9: it = ix.lower_bound(f); break;
      default: it = ix.begin(); break;
    }
    if (it == ix.end()) return false;
    make_current(it->second, k, it->first);
    // Ops from 50 up only move the position; the caller's buffer must stay as it was.
    if (op < 50) *out = st.recs.at(it->second);
    return true;
  }
  bool get_at(int32_t pos, int k, Bytes* out) {
    auto it = st.recs.find(pos);
    if (it == st.recs.end()) {
      // Unlike a miss in get, this one drops the current record.
      clear();
      return false;
    }
    make_current(pos, k, fold(it->second, k));
    *out = it->second;
    return true;
  }
  bool next_equal(Bytes* out) {
    if (cur == 0) return false;
    // Searches by position rather than keeping an iterator, which a write or a restored snapshot
    // could invalidate. In the run 2, 5, 9 with 5 current it gives 9; the next call returns false
    // and leaves 9 current.
    auto range = st.index[keynum].equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second > cur) {
        cur = it->second;
        *out = st.recs.at(cur);
        return true;
      }
    }
    return false;
  }
  bool insert(const Bytes& r) {
    return write("insert", false, [&] {
      // An insert refused at "insert" never gets here and uses no number, but one undone at its
      // commit has. If 4 is undone, the next insert gets 5 with gaps and 4 without.
      int32_t pos = gaps ? ++handed_out : ++st.seq;
      st.recs[pos] = r;
      index_add(pos, r);
      make_current(pos, keynum, fold(r, keynum));
    });
  }
  bool update(const Bytes& r) {
    return write("update", true, [&] {
      index_remove(cur, st.recs.at(cur));
      st.recs[cur] = r;
      index_add(cur, r);
      // The position stays while the key follows the new bytes, so next_equal goes on in the run
      // the record has moved to.
      key = fold(r, keynum);
    });
  }
  bool erase() {
    return write("delete", true, [&] {
      index_remove(cur, st.recs.at(cur));
      st.recs.erase(cur);
      clear();
    });
  }
  void begin() {
    in_txn = true;
    failed = false;
  }
  bool commit() {
    bool ok = true;
    // A failed transaction was already undone by fail(), so only the result is left to report. One
    // that wrote nothing does not ask the seam, and an armed "commit" waits for a later one.
    if (in_txn && failed) {
      ok = false;
    } else if (in_txn && before) {
      ok = commit_now();
    }
    in_txn = false;
    return ok;
  }
  void rollback() {
    if (before) {
      st = std::move(*before);
      before.reset();
      clear();
    }
    in_txn = false;
  }
};

// All random choices come from this one engine in call order, so adding or removing a draw changes
// everything after it for the same seed.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < percent; }

  // A key text from a few stems, in random letter case, ended by a NUL and leftovers when it
  // is shorter than width; a stem of full width leaves no room for a NUL at all.
  std::string key(int width) {
    static const char* const stems[] = {"", "a", "ab", "a_", "b", "zz", "\xC3\xA9", "\xC3\x89", "e\xCC\x81",
                                        "a\xC3", "abcdefgh", "ab\x7f"};
    std::string s = stems[below(static_cast<int>(std::size(stems)))];
    for (char& c : s) {
      // Flipping bit 0x20 swaps the case of an ASCII letter: 0x61 "a" becomes 0x41 "A". The cast
      // is needed because isalpha is undefined for a negative char.
      if (std::isalpha(static_cast<unsigned char>(c)) && chance(50)) c = static_cast<char>(c ^ 0x20);
    }
    const auto w = static_cast<std::size_t>(width);
    if (s.size() > w) s.resize(w);
    // For width 6, "ab" becomes "ab", a NUL and three junk bytes that the fold must ignore, while
    // "abcdefgh" is cut to "abcdef" and gets no NUL.
    if (s.size() < w) s += '\0';
    while (s.size() < w) s += junk();
    return s;
  }
  char junk() { return "aZ_\xC3q\x01"[below(6)]; }

  Bytes record() {
    Bytes r(kLen, '\0');
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
      std::string v = key(kKeys[k].length);
      std::copy(v.begin(), v.end(), r.begin() + kKeys[k].offset);
    }
    for (int i = 11; i < kLen; ++i) r[static_cast<std::size_t>(i)] = static_cast<char>(below(256));
    return r;
  }

 private:
  std::mt19937 rng_;
};

void run_model(Store& store, uint32_t seed, int steps) {
  std::cout << "[ model    ] seed " << seed << " (QORZL_BTV_SEED=" << seed << " repeats it)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::string path = "model" + std::to_string(seed);
  ASSERT_OK(store.create(path, kLen, kKeys));
  // Captured by reference in the fault function, so it is declared before f and outlives the file.
  std::string armed;
  Options o;
  o.durability = Durability::normal;
  o.fault = [&](std::string_view, std::string_view op) {
    if (armed == op) {
      armed.clear();
      return Status::IoError("refused by the test");
    }
    return Status::Ok();
  };
  std::unique_ptr<KeyedFile> f;
  ASSERT_OK(store.open(path, kLen, o, &f));
  Model m;
  m.gaps = store.backend() == Backend::postgresql;
  Gen g(seed);
  int found = 0, runs = 0, refused = 0;  // printed, to show the run reached what matters

  auto compare_orders = [&](int step) {
    for (int k = 0; k < static_cast<int>(kKeys.size()); ++k) {
      std::vector<int32_t> got, want;
      ASSERT_OK(f->scan(k, [&](int32_t pos, const char*) { got.push_back(pos); }));
      for (const auto& [key, pos] : m.st.index[k]) want.push_back(pos);
      ASSERT_EQ(got, want) << "key " << k << " order after step " << step;
    }
    ASSERT_EQ(f->count(), static_cast<int64_t>(m.st.recs.size())) << "after step " << step;
  };

  for (int step = 1; step <= steps; ++step) {
    // Both buffers start with the same random byte, so the comparison below also catches a miss or
    // a position-only read that writes to the caller's buffer.
    const Bytes fill(kLen, static_cast<char>(g.below(256)));
    Bytes buf = fill, want = fill;
    std::string what;
    bool got = false, expect = false;
    const int dice = g.below(100);
    if (dice < 35) {
      static const int ops[] = {5, 8, 9, 12, 55, 62};
      int op = ops[g.below(6)];
      int k = g.below(2);
      // Eight bytes, longer than either key field, so a read that fails to stop at the field's end
      // shows up.
      std::string key = g.key(8);
      what = "get op " + std::to_string(op) + " key " + std::to_string(k);
      got = f->get(buf.data(), key.data(), k, op);
      expect = m.get(key, k, op, &want);
    } else if (dice < 47) {
      // Mostly a stored position, else one from -1 to seq + 1, which takes in zero, a negative
      // number and positions erased or not yet given.
      int32_t pos = m.st.recs.empty() || g.chance(30) ? g.below(m.st.seq + 3) - 1
                                                      : std::next(m.st.recs.begin(), g.below(static_cast<int>(m.st.recs.size())))->first;
      int k = g.below(2);
      what = "get_at " + std::to_string(pos) + " key " + std::to_string(k);
      got = f->get_at(buf.data(), pos, k);
      expect = m.get_at(pos, k, &want);
    } else if (dice < 65) {
      what = "next_equal";
      got = f->next_equal(buf.data());
      expect = m.next_equal(&want);
    } else if (dice < 90) {
      // The refusal may name another operation than the one that follows, and then waits for its
      // turn.
      if (g.chance(4)) m.armed = armed = std::array<const char*, 4>{"insert", "update", "delete", "commit"}[g.below(4)];
      Bytes r = g.record();
      int w = g.below(10);
      if (w < 5) {
        what = "insert";
        got = f->insert(r.data());
        expect = m.insert(r);
      } else if (w < 8) {
        // Mostly the module's kind of update: same keys, other leftovers and payload.
        if (m.cur != 0 && g.chance(70)) {
          const Bytes& old = m.st.recs.at(m.cur);
          for (const KeySpec& ks : kKeys) {
            // strnlen, because a key that fills its field has no NUL. The junk starts after the
            // NUL: with "ab" in six bytes only bytes 3 to 5 change, so the folded key stays the
            // same.
            const auto text = static_cast<int>(strnlen(old.data() + ks.offset, static_cast<std::size_t>(ks.length)));
            std::copy(old.begin() + ks.offset, old.begin() + ks.offset + ks.length, r.begin() + ks.offset);
            for (int i = text + 1; i < ks.length; ++i) r[static_cast<std::size_t>(ks.offset + i)] = g.junk();
          }
        }
        what = "update";
        got = f->update(r.data());
        expect = m.update(r);
      } else {
        what = "erase";
        got = f->erase();
        expect = m.erase();
      }
    } else {
      int t = g.below(3);
      if (!m.in_txn) {
        what = "begin";
        ASSERT_OK(f->begin());
        m.begin();
        got = expect = true;
      } else if (t < 2) {
        if (g.chance(10)) m.armed = armed = "commit";
        what = "commit";
        Status s = f->commit();
        got = s.ok();
        expect = m.commit();
        if (!s.ok()) {
          EXPECT_NE(s.message().find(f->name()), std::string::npos) << s.message();
        }
      } else {
        what = "rollback";
        f->rollback();
        m.rollback();
        got = expect = true;
      }
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
    ASSERT_EQ(got, expect);
    ASSERT_EQ(buf, want) << "buffer differs";
    if (got && what.rfind("get", 0) == 0) ++found;
    if (got && what == "next_equal") ++runs;
    if (!got && (what == "insert" || what == "update" || what == "erase" || what == "commit")) ++refused;
    ASSERT_EQ(f->position(), m.cur);
    ASSERT_EQ(f->failed(), m.failed);
    ASSERT_EQ(armed, m.armed) << "the fault seam was asked differently";
    // A waiting refusal is dropped half the time, on both sides together, or the two would
    // disagree from then on.
    if (!armed.empty() && g.chance(50)) {
      armed.clear();
      m.armed.clear();
    }
    if (step % 250 == 0) compare_orders(step);
  }
  // A transaction still open here would not survive the close below, while the model would still
  // count its writes.
  if (m.in_txn) {
    ASSERT_EQ(f->commit().ok(), m.commit());
  }
  compare_orders(steps);
  std::cout << "[ model    ] seed " << seed << ": " << steps << " steps, " << found << " reads found, "
            << runs << " next-equal steps, " << refused << " writes refused, "
            << m.st.recs.size() << " records left\n";

  // What the model holds is what a fresh open of the file finds.
  f.reset();
  ASSERT_OK(store.open(path, kLen, o, &f));
  std::vector<std::pair<int32_t, Bytes>> got;
  ASSERT_OK(f->scan(0, [&](int32_t pos, const char* rec) { got.emplace_back(pos, Bytes(rec, kLen)); }));
  std::vector<std::pair<int32_t, Bytes>> want;
  for (const auto& [key, pos] : m.st.index[0]) want.emplace_back(pos, m.st.recs.at(pos));
  EXPECT_EQ(got, want);
}

class ReferenceModel : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { QORZL_REQUIRE_STORE(store_); }
  Store store_{GetParam()};
};

TEST_P(ReferenceModel, FixedSeeds) {
  for (uint32_t seed : {1u, 2u, 3u}) run_model(store_, seed, 3000);
}

TEST_P(ReferenceModel, PrintedSeed) {
  const char* env = std::getenv("QORZL_BTV_SEED");
  // Text that is not a number gives seed 0, which runs like any other.
  uint32_t seed = env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
  run_model(store_, seed, 3000);
}

INSTANTIATE_TEST_SUITE_P(On, ReferenceModel, kBackends, BackendName());

}  // namespace
}  // namespace qorzl::btv::testing
