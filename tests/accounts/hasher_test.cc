// Password hashing: renewal of hashes made with older parameters, the first sysop's password,
// and the worker thread posting its results in order and shutting down cleanly.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/accounts.h"
#include "host/hasher.h"
#include "tests/accounts/scratch.h"

namespace qorzl::host {
namespace {

// Cheap enough for many jobs; the worker does not care about the cost.
const HashParams kCheap{crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};

TEST(Rehash, AHashWithALowerOpslimitIsRenewedAtTheNextGoodCheck) {
  const HashParams now = HashParams::interactive();
  const HashParams older{now.opslimit - 1, now.memlimit};
  std::string old_hash;
  ASSERT_OK(hash_password("open sesame", older, &old_hash));
  EXPECT_TRUE(needs_rehash(old_hash, now));

  Verification v = verify_password(old_hash, "open sesame", now);
  ASSERT_TRUE(v.good);
  ASSERT_FALSE(v.renewed.empty());
  EXPECT_NE(v.renewed, old_hash);
  EXPECT_FALSE(needs_rehash(v.renewed, now));
  EXPECT_TRUE(verify_password(v.renewed, "open sesame", now).good);

  // A wrong password renews nothing.
  Verification bad = verify_password(old_hash, "open sesame!", now);
  EXPECT_FALSE(bad.good);
  EXPECT_TRUE(bad.renewed.empty());
}

TEST(Rehash, AnArgon2iHashIsRenewedAsArgon2id) {
  const HashParams now = HashParams::interactive();
  char out[crypto_pwhash_STRBYTES] = {};
  const std::string pw = "open sesame";
  ASSERT_EQ(crypto_pwhash_str_alg(out, pw.data(), pw.size(), crypto_pwhash_argon2i_OPSLIMIT_MIN,
                                  crypto_pwhash_MEMLIMIT_MIN, crypto_pwhash_ALG_ARGON2I13),
            0);
  const std::string old_hash = out;
  ASSERT_TRUE(old_hash.starts_with("$argon2i$")) << old_hash;
  EXPECT_TRUE(needs_rehash(old_hash, now));
  Verification v = verify_password(old_hash, pw, now);
  ASSERT_TRUE(v.good);
  EXPECT_TRUE(v.renewed.starts_with("$argon2id$")) << v.renewed;
}

TEST(Rehash, AHashAtTheCurrentParametersStays) {
  std::string hash;
  ASSERT_OK(hash_password("open sesame", &hash));
  Verification v = verify_password(hash, "open sesame");
  EXPECT_TRUE(v.good);
  EXPECT_TRUE(v.renewed.empty());
}

TEST(FirstPassword, IsReadableRandomAndAcceptable) {
  const std::string alphabet = "23456789abcdefghjkmnpqrstuvwxyz";
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    Secret pw = generate_password();
    const std::string text(pw.view());
    ASSERT_EQ(text.size(), 24u) << text;
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (k % 5 == 4) {
        EXPECT_EQ(text[k], '-') << text;
      } else {
        EXPECT_NE(alphabet.find(text[k]), std::string::npos) << text;
      }
    }
    EXPECT_OK(check_password(text, 20));
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(SecretText, MovesWithoutCopiesLeftBehind) {
  Secret a("hunter22");
  Secret b = std::move(a);
  EXPECT_EQ(b.view(), "hunter22");
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
  std::string s = "in the clear";
  wipe(s);
  EXPECT_TRUE(s.empty());
}

// Stands in for the host's loop: tasks posted from the worker, run by the test's thread.
class Mailbox {
 public:
  Hasher::Post post() {
    return [this](Hasher::Task t) {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back(std::move(t));
      ++posted_;
      arrived_.notify_all();
    };
  }
  // Waits until n tasks in all were posted, then runs the ones not yet run, in order.
  bool run_until(int n) {
    std::deque<Hasher::Task> ready;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // A deadline only so that a broken worker fails the test instead of hanging it.
      if (!arrived_.wait_for(lock, std::chrono::minutes(5), [&] { return posted_ >= n; })) {
        return false;
      }
      ready.swap(tasks_);
    }
    for (Hasher::Task& t : ready) t();
    return true;
  }
  int posted() {
    std::lock_guard<std::mutex> lock(mu_);
    return posted_;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<Hasher::Task> tasks_;
  int posted_ = 0;
};

TEST(HasherThread, PostsResultsInTheOrderGiven) {
  std::string known;
  ASSERT_OK(hash_password("right", kCheap, &known));
  Mailbox box;
  Hasher hasher(box.post(), kCheap);

  std::vector<std::string> order;
  std::vector<std::string> hashes;
  constexpr int kRounds = 6;
  for (int i = 0; i < kRounds; ++i) {
    const std::string tag = std::to_string(i);
    hasher.hash(Secret("password " + tag), [&, tag](Status s, std::string h) {
      EXPECT_OK(s);
      order.push_back("hash " + tag);
      hashes.push_back(std::move(h));
    });
    hasher.verify(known, Secret(i % 2 ? "right" : "wrong"), [&, tag, i](Verification v) {
      EXPECT_EQ(v.good, i % 2 == 1) << tag;
      EXPECT_TRUE(v.renewed.empty());
      order.push_back("verify " + tag);
    });
    hasher.verify("", Secret("right"), [&, tag](Verification v) {
      EXPECT_FALSE(v.good);
      order.push_back("unknown " + tag);
    });
  }
  ASSERT_TRUE(box.run_until(3 * kRounds));

  std::vector<std::string> want;
  for (int i = 0; i < kRounds; ++i) {
    want.push_back("hash " + std::to_string(i));
    want.push_back("verify " + std::to_string(i));
    want.push_back("unknown " + std::to_string(i));
  }
  EXPECT_EQ(order, want);
  ASSERT_EQ(hashes.size(), static_cast<std::size_t>(kRounds));
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_TRUE(verify_password(hashes[i], "password " + std::to_string(i), kCheap).good) << i;
  }
}

TEST(HasherThread, RenewsAnOlderHashOnAGoodCheck) {
  const HashParams older{crypto_pwhash_OPSLIMIT_MIN + 1, crypto_pwhash_MEMLIMIT_MIN};
  std::string old_hash;
  ASSERT_OK(hash_password("right", older, &old_hash));
  Mailbox box;
  Hasher hasher(box.post(), kCheap);
  Verification got;
  hasher.verify(old_hash, Secret("right"), [&](Verification v) { got = std::move(v); });
  ASSERT_TRUE(box.run_until(1));
  EXPECT_TRUE(got.good);
  EXPECT_FALSE(got.renewed.empty());
  EXPECT_FALSE(needs_rehash(got.renewed, kCheap));
}

TEST(HasherThread, ShutdownJoinsAndPostsNothingAfterwards) {
  Mailbox box;
  int done = 0;
  {
    Hasher hasher(box.post(), kCheap);
    for (int i = 0; i < 5; ++i) {
      hasher.hash(Secret("pw"), [&](Status, std::string) { ++done; });
    }
    hasher.shutdown();
    const int posted = box.posted();
    EXPECT_LE(posted, 5);
    // Dropped after shutdown: never run, never posted.
    hasher.hash(Secret("late"), [&](Status, std::string) { ADD_FAILURE() << "ran after shutdown"; });
    hasher.shutdown();
    EXPECT_EQ(box.posted(), posted);
  }  // the destructor after an explicit shutdown is harmless
  ASSERT_TRUE(box.run_until(0));
  EXPECT_EQ(done, box.posted());
}

TEST(HasherThread, DestroyedWithJobsQueued) {
  Mailbox box;
  {
    Hasher hasher(box.post());
    for (int i = 0; i < 3; ++i) hasher.hash(Secret("pw"), [](Status, std::string) {});
  }
  EXPECT_LE(box.posted(), 3);
}

}  // namespace
}  // namespace qorzl::host
