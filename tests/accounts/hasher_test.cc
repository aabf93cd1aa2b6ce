// Password hashing: renewal of hashes made with older parameters, the first sysop's password,
// a worker posting its results in order and shutting down cleanly, logins served ahead of
// sign-ups, and the account jobs (login, name check, sign-up, saving the settings) on a
// database another program may hold locked, from one worker or several.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/accounts.h"
#include "host/hash_processes.h"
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

// Stands in for the host's loop: tasks posted from the workers, run by the test's thread.
// Held, it keeps each worker that posts waiting until released: which job a worker takes next
// is then decided by the queues alone, never by timing. Tasks run in the order they came.
class Mailbox {
 public:
  Hasher::Post post() {
    return [this](Hasher::Task t) {
      std::unique_lock<std::mutex> lock(mu_);
      tasks_.push_back(std::move(t));
      ++posted_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
    };
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  // Waits until n tasks in all were posted; false when they never are.
  bool wait_posted(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // A deadline only so that a broken worker fails the test instead of hanging it.
    return changed_.wait_for(lock, std::chrono::minutes(5), [&] { return posted_ >= n; });
  }
  // Releases the workers, waits until n tasks in all were posted, then runs the ones not yet
  // run, in order.
  bool run_until(int n) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = false;
      changed_.notify_all();
    }
    if (!wait_posted(n)) return false;
    std::deque<Hasher::Task> ready;
    {
      std::lock_guard<std::mutex> lock(mu_);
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
  std::condition_variable changed_;
  std::deque<Hasher::Task> tasks_;
  int posted_ = 0;
  bool held_ = false;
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

// A hasher of some workers posting to a held mailbox, and the results labelled in the order
// their tasks run.
class HasherQueues : public ::testing::Test {
 protected:
  void start(int workers) {
    box_.hold();
    hasher_ = std::make_unique<Hasher>(box_.post(), kCheap, workers);
  }
  void sign_up(const std::string& label) {
    hasher_->sign_up("Bob", {}, Secret("pw"), [this, label](SignUpResult) { done(label); });
  }
  void login(const std::string& label) {
    hasher_->login("Ann", Secret("pw"), [this, label](LoginResult) { done(label); });
  }
  void done(const std::string& label) { order_.push_back(label); }

  Mailbox box_;
  std::vector<std::string> order_;
  std::unique_ptr<Hasher> hasher_;  // last: gone before the mailbox it posts to
};

TEST_F(HasherQueues, LoginsAndChecksGoAheadOfTheSignUpsQueuedBeforeThem) {
  start(1);
  sign_up("sign-up 1");
  ASSERT_TRUE(box_.wait_posted(1));  // the one worker is held: everything below waits queued
  sign_up("sign-up 2");
  sign_up("sign-up 3");
  login("login 1");
  hasher_->check_free("Bob", [this](Status) { done("name check"); });
  sign_up("sign-up 4");
  hasher_->key_login("Ann", "AAAA", true, [this](LoginResult) { done("key"); });
  login("login 2");
  ASSERT_TRUE(box_.run_until(8));
  EXPECT_EQ(order_, (std::vector<std::string>{"sign-up 1", "login 1", "name check", "key",
                                              "login 2", "sign-up 2", "sign-up 3", "sign-up 4"}));
}

// Of two workers, one stays for logins: a login is checked while a sign-up is hashed and
// another waits.
TEST_F(HasherQueues, SignUpsLeaveOneWorkerFreeForLogins) {
  start(2);
  sign_up("sign-up 1");
  sign_up("sign-up 2");
  ASSERT_TRUE(box_.wait_posted(1));  // a worker is held with the first sign-up
  login("login");
  ASSERT_TRUE(box_.wait_posted(2));  // the other checked the login meanwhile ...
  EXPECT_EQ(box_.posted(), 2);       // ... and the second sign-up still waits
  ASSERT_TRUE(box_.run_until(3));
  EXPECT_EQ(order_, (std::vector<std::string>{"sign-up 1", "login", "sign-up 2"}));
}

// ---- Account jobs -----------------------------------------------------------------------

using Keys = std::vector<std::string>;

// A Hasher owning an account database with Ann (a hash at the current parameters) and Old (a
// hash made at older ones), a second connection to the same file to look at it, and a third,
// another program's, that can hold its write lock. No connection waits for a lock, so a held
// lock fails a write at once.
// Every account job, hashed in the worker's thread and in a process of the worker's.
enum class Engine { threads, processes };

class AccountJobs : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    path_ = dir_.path() / std::string(kAccountsFile);
    ASSERT_OK(AccountDb::create(path_));
    ASSERT_OK(open(&look_));
    add("Ann", {"DIRECTORY"}, "anns secret", kCheap);
    add("Old", {}, "olds secret", kOlder);
    make_hasher(1);
    other_ = std::make_unique<testing::OtherConnection>(path_);
  }

  void make_hasher(int workers) {
    hasher_.reset();  // its threads gone first: a process forks only while it runs one thread
    std::unique_ptr<AccountDb> db;
    ASSERT_OK(open(&db));
    if (GetParam() == Engine::threads) {
      hasher_ = std::make_unique<Hasher>(box_.post(), std::move(db), kCheap, workers);
      return;
    }
    std::unique_ptr<HashProcesses> processes;
    ASSERT_OK(HashProcesses::start(workers, &processes));
    hasher_ = std::make_unique<Hasher>(box_.post(), std::move(db), kCheap, std::move(processes));
  }

  Status open(std::unique_ptr<AccountDb>* db) {
    AccountOptions options;
    options.busy_timeout_ms = 0;
    options.now = [this] { return ++clock_; };  // every login noted at a time of its own
    return AccountDb::open(path_, options, db);
  }
  void add(const std::string& name, const Keys& keys, const std::string& password,
           const HashParams& params) {
    std::string hash;
    ASSERT_OK(hash_password(password, params, &hash));
    ASSERT_OK(look_->add_hashed(name, keys, hash));
  }

  LoginResult login(const std::string& name, const std::string& password) {
    LoginResult got;
    hasher_->login(name, Secret(password), [&](LoginResult r) { got = std::move(r); });
    EXPECT_TRUE(box_.run_until(++jobs_));
    return got;
  }
  Status check_free(const std::string& name) {
    Status got = Status::IoError("never answered");
    hasher_->check_free(name, [&](Status s) { got = std::move(s); });
    EXPECT_TRUE(box_.run_until(++jobs_));
    return got;
  }
  SignUpResult sign_up(const std::string& name, const Keys& keys, const std::string& password) {
    SignUpResult got;
    got.status = Status::IoError("never answered");
    hasher_->sign_up(name, keys, Secret(password), [&](SignUpResult r) { got = std::move(r); });
    EXPECT_TRUE(box_.run_until(++jobs_));
    return got;
  }

  struct Saved {
    Status status = Status::IoError("never answered");
    Preferences preferences;
  };
  Saved save(const std::string& name, const PreferenceChange& change) {
    Saved got;
    hasher_->save_preferences(name, change, [&](Status s, Preferences p) {
      got = {std::move(s), p};
    });
    EXPECT_TRUE(box_.run_until(++jobs_));
    return got;
  }

  int64_t last_login(const std::string& name) {
    AccountInfo info;
    EXPECT_OK(look_->find(name, &info));
    return info.last_login;
  }
  Preferences stored(const std::string& name) {
    AccountInfo info;
    EXPECT_OK(look_->find(name, &info));
    return info.preferences;
  }
  std::string hash_of(const std::string& name) {
    LoginRecord rec;
    EXPECT_OK(look_->lookup(name, &rec));
    return rec.hash;
  }
  // Another program's write transaction: the lock and a change not yet committed.
  void hold_write_lock() {
    ASSERT_TRUE(other_->exec("BEGIN IMMEDIATE; UPDATE accounts SET keys = keys || ''"));
  }
  void release_write_lock() { ASSERT_TRUE(other_->exec("ROLLBACK")); }

  const HashParams kOlder{crypto_pwhash_OPSLIMIT_MIN + 1, crypto_pwhash_MEMLIMIT_MIN};
  testing::ScratchDir dir_;
  std::filesystem::path path_;
  std::atomic<int64_t> clock_{1'700'000'000};
  std::unique_ptr<AccountDb> look_;
  std::unique_ptr<testing::OtherConnection> other_;
  Mailbox box_;
  int jobs_ = 0;
  std::unique_ptr<Hasher> hasher_;  // last: gone before the mailbox it posts to
};

TEST_P(AccountJobs, LoginAnswersByNameAndPasswordAndNotesOnlyAGoodOne) {
  struct Row {
    const char* name;
    const char* password;
    bool good;
    const char* spelling;  // the account's, when good
    Keys keys;
  };
  const Row rows[] = {
      {"Ann", "anns secret", true, "Ann", {"DIRECTORY"}},
      {"aNN", "anns secret", true, "Ann", {"DIRECTORY"}},  // found ignoring case
      {"Ann", "anns secret ", false, "", {}},
      {"Ann", "Anns secret", false, "", {}},
      {"Nobody", "anns secret", false, "", {}},  // unknown: checked against the dummy hash
      {"", "anns secret", false, "", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " / " + r.password);
    const int64_t before = last_login("Ann");
    LoginResult got = login(r.name, r.password);
    EXPECT_EQ(got.good, r.good);
    EXPECT_EQ(got.name, r.spelling);
    EXPECT_EQ(got.keys, r.keys);
    EXPECT_EQ(got.problem, "");
    EXPECT_EQ(last_login("Ann") != before, r.good);
  }
}

TEST_P(AccountJobs, AGoodLoginRenewsAnOlderHashAndAWrongOneDoesNot) {
  const std::string old_hash = hash_of("Old");
  EXPECT_FALSE(login("Old", "olds secret!").good);
  EXPECT_EQ(hash_of("Old"), old_hash);

  LoginResult got = login("Old", "olds secret");
  EXPECT_TRUE(got.good);
  EXPECT_EQ(got.problem, "");
  const std::string renewed = hash_of("Old");
  EXPECT_NE(renewed, old_hash);
  EXPECT_FALSE(needs_rehash(renewed, kCheap));
  EXPECT_TRUE(login("Old", "olds secret").good);
  EXPECT_EQ(hash_of("Old"), renewed);  // renewed once
}

TEST_P(AccountJobs, ABusyDatabaseStillLetsAGoodPasswordIn) {
  const int64_t ann_before = last_login("Ann");
  const std::string old_hash = hash_of("Old");
  hold_write_lock();

  LoginResult ann = login("ann", "anns secret");
  EXPECT_TRUE(ann.good);
  EXPECT_EQ(ann.name, "Ann");
  EXPECT_EQ(ann.keys, Keys{"DIRECTORY"});
  EXPECT_NE(ann.problem.find("busy"), std::string::npos) << ann.problem;
  EXPECT_NE(ann.problem.find("\"Ann\" was not noted"), std::string::npos) << ann.problem;

  LoginResult old = login("Old", "olds secret");  // its renewal waits for a later login
  EXPECT_TRUE(old.good);
  EXPECT_NE(old.problem.find("busy"), std::string::npos) << old.problem;

  // Failures read only: no problem, the same answer as ever.
  for (const char* name : {"Ann", "Nobody"}) {
    LoginResult bad = login(name, "wrong");
    EXPECT_FALSE(bad.good) << name;
    EXPECT_EQ(bad.problem, "") << name;
    EXPECT_FALSE(bad.unavailable) << name << ": a wrong password is the caller's failure";
  }

  release_write_lock();
  EXPECT_EQ(last_login("Ann"), ann_before);
  EXPECT_EQ(hash_of("Old"), old_hash);
  EXPECT_TRUE(login("Old", "olds secret").good);
  EXPECT_NE(hash_of("Old"), old_hash);
}

// Settings changed beside the host (qorzl user set) or by the host's own job reach the next
// login; a failed login carries none.
TEST_P(AccountJobs, ALoginCarriesTheAccountsSettings) {
  EXPECT_EQ(login("Ann", "anns secret").preferences, Preferences{});
  const Preferences cp437{Charset::cp437, Colour::off, true};
  ASSERT_OK(look_->set_preferences("Ann", PreferenceChange::all(cp437), nullptr));
  EXPECT_EQ(login("aNN", "anns secret").preferences, cp437);
  EXPECT_EQ(login("Ann", "wrong").preferences, Preferences{});

  ASSERT_OK(save("Ann", {.paging = false}).status);
  EXPECT_EQ(login("Ann", "anns secret").preferences,
            (Preferences{Charset::cp437, Colour::off, false}));
  EXPECT_EQ(login("Old", "olds secret").preferences, Preferences{});
}

TEST_P(AccountJobs, SavingTheSettingsStoresWhatIsGivenAndAnswersWithTheResult) {
  struct Step {
    const char* name;
    PreferenceChange change;
    Status::Code code;
    Preferences want;  // what the job answers with and Ann then has
  };
  const Preferences utf8_off{Charset::utf8, Colour::automatic, false};
  const Step steps[] = {
      {"Ann", {.charset = Charset::utf8, .paging = false}, Status::Code::ok, utf8_off},
      {"ANN", {}, Status::Code::ok, utf8_off},
      {"Nobody", {.colour = Colour::off}, Status::Code::not_found, {}},
      {"ann", PreferenceChange::all({Charset::cp437, Colour::on, true}), Status::Code::ok,
       {Charset::cp437, Colour::on, true}},
  };
  Preferences ann;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Saved got = save(step.name, step.change);
    EXPECT_EQ(got.status.code(), step.code) << got.status.ToString();
    EXPECT_EQ(got.preferences, step.want);
    if (step.code == Status::Code::ok) ann = step.want;
    EXPECT_EQ(stored("Ann"), ann);
    EXPECT_EQ(stored("Old"), Preferences{});
  }
}

TEST_P(AccountJobs, SavingTheSettingsInABusyDatabaseWritesNothing) {
  const PreferenceChange change = {.charset = Charset::cp437, .colour = Colour::off};
  hold_write_lock();
  Saved refused = save("Ann", change);
  EXPECT_EQ(refused.status.code(), Status::Code::busy) << refused.status.ToString();
  EXPECT_NE(refused.status.message().find(path_.string()), std::string::npos)
      << refused.status.message();
  EXPECT_EQ(refused.preferences, Preferences{});
  EXPECT_OK(save("Ann", {}).status);  // only reads: goes on beside the writer
  release_write_lock();
  EXPECT_EQ(stored("Ann"), Preferences{});

  Saved again = save("Ann", change);
  ASSERT_OK(again.status);
  EXPECT_EQ(again.preferences, (Preferences{Charset::cp437, Colour::off, true}));
  EXPECT_EQ(stored("Ann"), again.preferences);
}

TEST_P(AccountJobs, ANameIsFreeUnlessTakenIgnoringCaseOrAgainstTheRules) {
  struct Row {
    const char* name;
    Status::Code want;
  };
  const Row rows[] = {
      {"Bob", Status::Code::ok},
      {"ANN", Status::Code::exists},
      {"old", Status::Code::exists},
      {"new", Status::Code::invalid},
      {" Bob", Status::Code::invalid},
  };
  for (const Row& r : rows) {
    Status got = check_free(r.name);
    EXPECT_EQ(got.code(), r.want) << r.name << ": " << got.ToString();
  }
  hold_write_lock();  // reading beside another program's write goes on
  EXPECT_OK(check_free("Bob"));
  EXPECT_EQ(check_free("Ann").code(), Status::Code::exists);
  release_write_lock();
}

TEST_P(AccountJobs, SignUpMakesTheAccountWithItsKeysAndNotesItsFirstLogin) {
  SignUpResult made = sign_up("Bob Example", {"mods", "DIRECTORY", "mods"}, "bobs secret");
  ASSERT_OK(made.status);
  EXPECT_EQ(made.name, "Bob Example");
  EXPECT_EQ(made.keys, (Keys{"DIRECTORY", "MODS"}));
  EXPECT_EQ(made.preferences, Preferences{});
  EXPECT_EQ(made.problem, "");
  AccountInfo info;
  ASSERT_OK(look_->find("bob example", &info));
  EXPECT_EQ(info.keys, made.keys);
  EXPECT_NE(info.last_login, 0);
  LoginResult first = login("BOB EXAMPLE", "bobs secret");
  EXPECT_TRUE(first.good);
  EXPECT_EQ(first.preferences, Preferences{});

  SignUpResult again = sign_up("BOB example", {}, "another secret");
  EXPECT_EQ(again.status.code(), Status::Code::exists) << again.status.ToString();
  EXPECT_TRUE(again.keys.empty());
  EXPECT_TRUE(login("Bob Example", "bobs secret").good);  // the first account stands
}

TEST_P(AccountJobs, ASignUpABusyDatabaseCannotTakeMakesNothing) {
  hold_write_lock();
  SignUpResult refused = sign_up("Bob", {"DIRECTORY"}, "bobs secret");
  EXPECT_EQ(refused.status.code(), Status::Code::busy) << refused.status.ToString();
  EXPECT_NE(refused.status.message().find(path_.string()), std::string::npos)
      << refused.status.message();
  EXPECT_EQ(refused.name, "");
  release_write_lock();

  AccountInfo info;
  EXPECT_EQ(look_->find("Bob", &info).code(), Status::Code::not_found);
  EXPECT_OK(check_free("Bob"));
  ASSERT_OK(sign_up("Bob", {"DIRECTORY"}, "bobs secret").status);
  EXPECT_TRUE(login("Bob", "bobs secret").good);
}

// Four workers at once on one database: every answer is right and every account made.
TEST_P(AccountJobs, ManyWorkersShareTheDatabaseOneAtATime) {
  make_hasher(4);
  constexpr int kEach = 12;
  int made = 0, good = 0, refused = 0, free = 0;
  for (int i = 0; i < kEach; ++i) {
    const std::string name = "User " + std::to_string(i);
    hasher_->sign_up(name, {"DIRECTORY"}, Secret("secret " + std::to_string(i)),
                     [&, name](SignUpResult r) {
                       EXPECT_OK(r.status);
                       EXPECT_EQ(r.name, name);
                       made += r.status.ok();
                     });
    hasher_->login("Ann", Secret(i % 2 ? "anns secret" : "wrong"), [&, i](LoginResult r) {
      EXPECT_EQ(r.good, i % 2 == 1) << i;
      EXPECT_EQ(r.problem, "");
      (r.good ? good : refused) += 1;
    });
    hasher_->check_free("Ann", [&](Status st) {
      EXPECT_EQ(st.code(), Status::Code::exists) << st.ToString();
      free += st.ok();
    });
  }
  jobs_ += 3 * kEach;
  ASSERT_TRUE(box_.run_until(jobs_));
  EXPECT_EQ(made, kEach);
  EXPECT_EQ(good, kEach / 2);
  EXPECT_EQ(refused, kEach / 2);
  EXPECT_EQ(free, 0);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(login("user " + std::to_string(i), "secret " + std::to_string(i)).good) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, AccountJobs,
                         ::testing::Values(Engine::threads, Engine::processes),
                         [](const auto& info) {
                           return info.param == Engine::threads ? "InThreads" : "InProcesses";
                         });

TEST(AccountJobsWithoutADatabase, AnswerAsIfItCouldNotBeRead) {
  Mailbox box;
  Hasher hasher(box.post(), kCheap);
  LoginResult got;
  hasher.login("Ann", Secret("anns secret"), [&](LoginResult r) { got = std::move(r); });
  SignUpResult made;
  hasher.sign_up("Ann", {}, Secret("anns secret"), [&](SignUpResult r) { made = std::move(r); });
  Status saved;
  hasher.save_preferences("Ann", {.paging = false}, [&](Status s, Preferences) { saved = s; });
  ASSERT_TRUE(box.run_until(3));
  EXPECT_FALSE(got.good);
  EXPECT_NE(got.problem, "");
  EXPECT_TRUE(got.unavailable) << "nothing was checked";
  EXPECT_EQ(made.status.code(), Status::Code::io_error);
  EXPECT_EQ(saved.code(), Status::Code::io_error);
}

// ---- Hash processes --------------------------------------------------------------------

// What a child answers, beside the same done in the thread: each side checks the other's.
TEST(HashProcesses, AnswerAsTheThreadDoes) {
  std::unique_ptr<HashProcesses> processes;
  ASSERT_OK(HashProcesses::start(1, &processes));
  HashEngine& child = processes->engine(0);
  HashEngine& here = in_thread_engine();

  std::string made_there, made_here;
  ASSERT_OK(child.hash("open sesame", kCheap, &made_there));
  ASSERT_OK(here.hash("open sesame", kCheap, &made_here));
  EXPECT_TRUE(here.verify(made_there, "open sesame", kCheap).good);
  const HashParams older{crypto_pwhash_OPSLIMIT_MIN + 1, crypto_pwhash_MEMLIMIT_MIN};
  std::string old_hash;
  ASSERT_OK(hash_password("open sesame", older, &old_hash));
  const std::string long_password(4000, 'p');
  std::string long_hash;
  ASSERT_OK(hash_password(long_password, kCheap, &long_hash));

  struct Row {
    const char* what;
    std::string stored;
    std::string password;
    bool good;
    bool renewed;
  } rows[] = {
      {"its own hash", made_here, "open sesame", true, false},
      {"a wrong password", made_here, "open sesame!", false, false},
      {"an unknown name", "", "open sesame", false, false},
      {"a malformed hash", "$argon2id$garbage", "open sesame", false, false},
      {"an older hash", old_hash, "open sesame", true, true},
      {"a long password", long_hash, long_password, true, false},
      {"a password with a NUL", made_here, std::string("open sesame\0", 12), false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Verification v = child.verify(r.stored, r.password, kCheap);
    EXPECT_EQ(v.good, r.good);
    EXPECT_EQ(!v.renewed.empty(), r.renewed);
    if (r.renewed) {
      EXPECT_TRUE(here.verify(v.renewed, r.password, kCheap).good);
    }
  }
}

TEST(HashProcesses, AfterTheChildDiesTheThreadAnswers) {
  std::unique_ptr<HashProcesses> processes;
  ASSERT_OK(HashProcesses::start(2, &processes));
  std::string known;
  ASSERT_OK(hash_password("right", kCheap, &known));
  ASSERT_EQ(kill(processes->pid(0), SIGKILL), 0);
  for (int i = 0; i < 2; ++i) {  // the job that finds it gone, and one after
    EXPECT_TRUE(processes->engine(0).verify(known, "right", kCheap).good);
    EXPECT_FALSE(processes->engine(0).verify(known, "wrong", kCheap).good);
    std::string made;
    ASSERT_OK(processes->engine(0).hash("new", kCheap, &made));
    EXPECT_TRUE(verify_password(made, "new", kCheap).good);
  }
  EXPECT_TRUE(processes->engine(1).verify(known, "right", kCheap).good);  // the other lives on
}

TEST(HashProcesses, RefusedWhileAnotherThreadRuns) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::thread other([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  std::unique_ptr<HashProcesses> processes;
  const Status s = HashProcesses::start(1, &processes);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  other.join();
  EXPECT_EQ(s.code(), Status::Code::busy) << s.ToString();
  EXPECT_EQ(processes, nullptr);
}

}  // namespace
}  // namespace qorzl::host
