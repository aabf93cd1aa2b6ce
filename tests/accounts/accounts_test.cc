// The account database: adding under the name rules, keys, passwords and their checks, the
// terminal settings, the listing, removal, login records, and opening only what is an account
// database (converting an older one once).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/accounts.h"
#include "host/hasher.h"
#include "tests/accounts/backends.h"
#include "tests/accounts/scratch.h"

namespace qorzl::host {
namespace {

using Keys = std::vector<std::string>;

// A fresh account database of the back end the test runs on.
class AccountsTest : public ::testing::TestWithParam<testing::Backend> {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may use db_ without a null
  // check. What is created in storage_ must exist before open_db() can open it.
  void SetUp() override {
    QORZL_REQUIRE_STORAGE(storage_);
    ASSERT_OK(storage_.create());
    db_ = open_db();
    ASSERT_TRUE(db_);
  }

  // Each call gives a further handle on the same storage, which is how tests play a second
  // program. The now callback captures this and reads clock_ when called, so moving clock_ forward
  // also affects handles already open. EXPECT_OK is used because gtest's fatal assertions need a
  // function returning void; callers check the pointer for null themselves.
  std::unique_ptr<AccountDb> open_db() {
    AccountOptions options;
    options.now = [this] { return clock_; };
    std::unique_ptr<AccountDb> db;
    Status s = storage_.open(options, &db);
    EXPECT_OK(s);
    return db;
  }

  // Reads the hash through lookup(), so it is the stored one and not what a test passed in. A
  // failed lookup is recorded as a test failure, but the test goes on.
  std::string hash_of(const std::string& name) {
    LoginRecord r;
    EXPECT_OK(db_->lookup(name, &r));
    return r.hash;
  }

  // Checks the password against the hash stored at this moment, so a test can call it before and
  // after a change to see which password counts.
  bool password_works(const std::string& name, const std::string& password) {
    return verify_password(hash_of(name), password).good;
  }

  // The order of the members matters: path_ refers into storage_, so storage_ must come first.
  // Members are destroyed in reverse order, so db_ closes while its clock and its storage still
  // exist.
  testing::AccountStorage storage_{GetParam()};
  const std::filesystem::path& path_ = storage_.path();  // SQLite's file
  // Tests add to this by hand, so stored times can be compared exactly instead of within a range.
  int64_t clock_ = 1'700'000'000;
  std::unique_ptr<AccountDb> db_;
};

// The refusal must quote the name as the first add spelled it, "Bob", and not as the caller typed
// it. The UTF-8 literal further down is split after \xb3 because the next letter, b, is a hex
// digit and would be read as part of the escape.
TEST_P(AccountsTest, NamesAreUniqueIgnoringCase) {
  ASSERT_OK(db_->add("Bob", {"DIRECTORY"}, "bobs password"));
  for (const char* other : {"bob", "BOB", "bOB"}) {
    Status s = db_->add(other, {}, "another password");
    EXPECT_EQ(s.code(), Status::Code::exists) << other << ": " << s.ToString();
    EXPECT_NE(s.message().find("\"Bob\""), std::string::npos) << s.message();
  }
  // The way in with a ready hash must apply the same uniqueness rule as the one with a plain
  // password. The hash has to be a real one, or the add would be refused as invalid instead of
  // exists.
  std::string hash;
  ASSERT_OK(hash_password("another password", &hash));
  EXPECT_EQ(db_->add_hashed("BOB", {}, hash).code(), Status::Code::exists);
  // Only ASCII letters fold, as every other name comparison of the host does.
  EXPECT_OK(db_->add_hashed("B\xc3\xb3" "b", {}, hash));

  // After all the refused adds, the first account is still whole: its spelling, its key and its
  // password are those of the first add.
  LoginRecord r;
  ASSERT_OK(db_->lookup("bOb", &r));
  EXPECT_EQ(r.name, "Bob");
  EXPECT_EQ(r.keys, Keys{"DIRECTORY"});
  EXPECT_TRUE(verify_password(r.hash, "bobs password").good);
}

TEST_P(AccountsTest, ABadNameOrKeyAddsNothing) {
  EXPECT_EQ(db_->add("new", {}, "a password").code(), Status::Code::invalid);
  EXPECT_EQ(db_->add(std::string(31, 'x'), {}, "a password").code(), Status::Code::invalid);
  // One bad key, here with a leading space, refuses the whole add; the good key before it does not
  // bring about an account without the bad one.
  EXPECT_EQ(db_->add("Ann", {"GOOD", " NOT GOOD"}, "a password").code(), Status::Code::invalid);
  EXPECT_EQ(db_->add("Ann", {}, "").code(), Status::Code::invalid);
  EXPECT_EQ(db_->add_hashed("Ann", {}, "plain text, not a hash").code(), Status::Code::invalid);
  // The codes alone would not show a half-made account; the empty listing does.
  std::vector<AccountInfo> all;
  ASSERT_OK(db_->list(&all));
  EXPECT_TRUE(all.empty());
}

// Keys are folded to upper case before duplicates are dropped, so "sysop" and "SYSOP" become one
// key, and they come back sorted instead of in the order given.
TEST_P(AccountsTest, KeysAreUpperCasedAndHeldOnce) {
  ASSERT_OK(db_->add("Ann", {"sysop", "Directory", "SYSOP"}, "anns password"));
  AccountInfo info;
  ASSERT_OK(db_->find("ann", &info));
  EXPECT_EQ(info.keys, (Keys{"DIRECTORY", "SYSOP"}));

  Keys now;
  // From DIRECTORY and SYSOP, the call adds MODS once, finds DIRECTORY already held, takes SYSOP
  // and passes over NOTHELD, which leaves DIRECTORY and MODS. Ann is the one holder of SYSOP, so
  // the guard has to be let go for this.
  ASSERT_OK(db_->set_keys("ANN", {"mods", "MODS", "directory"}, {"sysop", "NOTHELD"}, &now,
                          LastSysop::let_go));
  EXPECT_EQ(now, (Keys{"DIRECTORY", "MODS"}));
  ASSERT_OK(db_->find("Ann", &info));
  EXPECT_EQ(info.keys, now);
  LoginRecord r;
  ASSERT_OK(db_->lookup("Ann", &r));
  EXPECT_EQ(r.keys, now);

  // No guard argument is needed here, since Ann no longer holds SYSOP. An empty result is valid:
  // an account may hold no keys.
  ASSERT_OK(db_->set_keys("Ann", {}, {"directory", "MODS"}, &now));
  EXPECT_TRUE(now.empty());
}

// A key is one unit even with a space inside, and must not be split on the way through storage.
// The bytes c3 a9 stay as they are while the ASCII letters around them are folded. The
// fifteen-byte key keeps its trailing space, unlike the short "A B " refused in
// SetKeysRefusesAndChangesNothing.
TEST_P(AccountsTest, KeysWithSpacesAndUtf8AreHeldWhole) {
  ASSERT_OK(db_->add("Ann", {"public key", "cl\xc3\xa9", "abcdefghijklmn "}, "anns password"));
  const Keys want = {"ABCDEFGHIJKLMN ", "CL\xc3\xa9", "PUBLIC KEY"};
  AccountInfo info;
  ASSERT_OK(db_->find("Ann", &info));
  EXPECT_EQ(info.keys, want);
  LoginRecord r;
  ASSERT_OK(db_->lookup("Ann", &r));
  EXPECT_EQ(r.keys, want);
  // find(), lookup() and list() each hand out keys, so each is held against the same expected set.
  std::vector<AccountInfo> all;
  ASSERT_OK(db_->list(&all));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].keys, want);

  // Removal compares whole keys: taking "PUBLIC KEY" must leave the new "PUBLIC", although one is
  // the beginning of the other.
  Keys now;
  ASSERT_OK(db_->set_keys("Ann", {"Public"}, {"public key"}, &now));
  EXPECT_EQ(now, (Keys{"ABCDEFGHIJKLMN ", "CL\xc3\xa9", "PUBLIC"}));
}

TEST_P(AccountsTest, SetKeysRefusesAndChangesNothing) {
  ASSERT_OK(db_->add("Ann", {"DIRECTORY"}, "anns password"));
  // This marker value shows that a refused call leaves the output argument alone as well as the
  // account.
  Keys now = {"UNTOUCHED"};
  EXPECT_EQ(db_->set_keys("Ann", {"A B "}, {}, &now).code(), Status::Code::invalid);
  // Adding and taking the same key in one call contradicts itself and is refused. The two
  // spellings differ in case, so the comparison has to come after folding.
  EXPECT_EQ(db_->set_keys("Ann", {"mods"}, {"MODS"}, &now).code(), Status::Code::invalid);
  EXPECT_EQ(db_->set_keys("Nobody", {"MODS"}, {}, &now).code(), Status::Code::not_found);
  EXPECT_EQ(now, Keys{"UNTOUCHED"});
  AccountInfo info;
  ASSERT_OK(db_->find("Ann", &info));
  EXPECT_EQ(info.keys, Keys{"DIRECTORY"});
}

// Each change applies to Ann, named in another letter case, on top of the one before.
TEST_P(AccountsTest, SetPreferencesChangesOnlyWhatIsGiven) {
  ASSERT_OK(db_->add("Ann", {}, "anns password"));
  // Bob is the control: each step checks that his settings stay at the defaults while Ann's
  // change.
  ASSERT_OK(db_->add("Bob", {}, "bobs password"));
  struct Step {
    const char* what;
    PreferenceChange change;
    Preferences want;
  };
  // The steps build on each other, so their order matters. For example, "paging only" expects
  // cp437 because the step before set it. An empty change keeps everything, while
  // PreferenceChange::all({}) gives every setting its default value and so resets them all.
  const Step steps[] = {
      {"charset only", {.charset = Charset::cp437}, {Charset::cp437, Colour::automatic, true}},
      {"paging only", {.paging = false}, {Charset::cp437, Colour::automatic, false}},
      {"two at once", {.charset = Charset::utf8, .colour = Colour::off},
       {Charset::utf8, Colour::off, false}},
      {"nothing", {}, {Charset::utf8, Colour::off, false}},
      {"colour on", {.colour = Colour::on}, {Charset::utf8, Colour::on, false}},
      {"all back to the defaults", PreferenceChange::all({}), {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Preferences after;
    // The result is checked four ways: as returned in after, through lookup() and through find()
    // on a new handle for Ann, and through find() for Bob.
    ASSERT_OK(db_->set_preferences("aNN", step.change, &after));
    EXPECT_EQ(after, step.want);
    LoginRecord r;
    ASSERT_OK(db_->lookup("Ann", &r));
    EXPECT_EQ(r.preferences, step.want);
    AccountInfo info;
    ASSERT_OK(open_db()->find("ann", &info));  // stored, as another program reads it
    EXPECT_EQ(info.preferences, step.want);
    ASSERT_OK(db_->find("Bob", &info));
    EXPECT_EQ(info.preferences, Preferences{});
  }

  // These values differ from the defaults, so an output overwritten with defaults on failure would
  // be noticed.
  Preferences after{Charset::cp437, Colour::off, false};
  const Preferences untouched = after;
  EXPECT_EQ(db_->set_preferences("Nobody", {.paging = true}, &after).code(),
            Status::Code::not_found);
  // An empty change still has to find the account; having nothing to store does not make an
  // unknown name succeed.
  EXPECT_EQ(db_->set_preferences("Nobody", {}, &after).code(), Status::Code::not_found);
  EXPECT_EQ(after, untouched);
  // The last argument may be null when the caller does not want the resulting settings.
  ASSERT_OK(db_->set_preferences("Bob", {.colour = Colour::off}, nullptr));
  std::vector<AccountInfo> all;
  ASSERT_OK(db_->list(&all));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].preferences, Preferences{});
  EXPECT_EQ(all[1].preferences, (Preferences{Charset::automatic, Colour::off, true}));
}

// The columns take only the words the host reads, whatever another program writes.
TEST_P(AccountsTest, TheDatabaseRefusesASettingItCannotRead) {
  ASSERT_OK(db_->add("Ann", {}, "anns password"));
  // These statements go straight to the storage, past AccountDb. 'AUTO' fails although 'auto' is a
  // valid word, so case counts. NULL is tried separately because an SQL CHECK passes when its
  // condition is unknown, so a list of allowed words alone would not stop it.
  for (const char* sql : {"UPDATE accounts SET charset = 'utf16'",
                          "UPDATE accounts SET colour = 'AUTO'",
                          "UPDATE accounts SET paging = NULL"}) {
    EXPECT_FALSE(storage_.exec(sql)) << sql;
  }
  // A valid word passes the same way in, which shows that the refusals came from the values and
  // not from the route.
  EXPECT_TRUE(storage_.exec("UPDATE accounts SET charset = 'cp437'"));
  LoginRecord r;
  ASSERT_OK(db_->lookup("Ann", &r));
  EXPECT_EQ(r.preferences, (Preferences{Charset::cp437, Colour::automatic, true}));
}

TEST_P(AccountsTest, VerifyGoodBadAndUnknown) {
  ASSERT_OK(db_->add("Ann", {}, "anns password"));
  // add() must hash with the interactive parameters, or the next check would call for a rehash of
  // a brand-new account.
  const std::string hash = hash_of("Ann");
  EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;
  EXPECT_FALSE(needs_rehash(hash, HashParams::interactive()));
  EXPECT_EQ(hash.find("anns password"), std::string::npos);

  Verification good = verify_password(hash, "anns password");
  EXPECT_TRUE(good.good);
  // A renewed hash is offered when the stored one has outdated parameters. This one is current, so
  // there is nothing to store.
  EXPECT_TRUE(good.renewed.empty());
  // One letter differs, and the empty password is tried as well; both must come back as plain
  // failures.
  EXPECT_FALSE(verify_password(hash, "anns passwore").good);
  EXPECT_FALSE(verify_password(hash, "").good);

  LoginRecord r;
  Status s = db_->lookup("Nobody", &r);
  EXPECT_EQ(s.code(), Status::Code::not_found);
  // An unknown name is answered like a wrong password, even for the dummy's own text.
  EXPECT_FALSE(verify_password("", "anns password").good);
  // A damaged hash with the right prefix counts as a failed check, with no crash and no accidental
  // match.
  EXPECT_FALSE(verify_password("$argon2id$garbage", "anns password").good);
  EXPECT_TRUE(dummy_hash().starts_with("$argon2id$")) << dummy_hash();
}

// A change replaces the old password at once, so just one works at a time. Each refused call after
// it must leave the second password in force.
TEST_P(AccountsTest, SetPasswordReplacesTheHashAndRefusesWithoutLoss) {
  ASSERT_OK(db_->add("Ann", {}, "first password"));
  ASSERT_OK(db_->set_password("ann", "second password"));
  EXPECT_FALSE(password_works("Ann", "first password"));
  EXPECT_TRUE(password_works("Ann", "second password"));

  EXPECT_EQ(db_->set_password("Ann", " spaced ").code(), Status::Code::invalid);
  EXPECT_EQ(db_->set_password("Nobody", "third password").code(), Status::Code::not_found);
  EXPECT_EQ(db_->set_hash("Ann", "not a hash").code(), Status::Code::invalid);
  EXPECT_TRUE(password_works("Ann", "second password"));
}

// renew_hash() stores the new hash only while the stored one still equals the old hash it is
// given. Without that comparison, a login that began before a password change could put the old
// password back.
TEST_P(AccountsTest, RenewedHashNeverUndoesAPasswordChange) {
  // The first parameter is lowered to 1 and the memory limit kept, so the check succeeds but
  // counts the hash as due for renewal.
  const HashParams older{1, HashParams::interactive().memlimit};
  std::string old_hash;
  ASSERT_OK(hash_password("the password", older, &old_hash));
  ASSERT_OK(db_->add_hashed("Ann", {}, old_hash));

  // A login checks the old hash and gets a renewed one...
  Verification v = verify_password(old_hash, "the password");
  ASSERT_TRUE(v.good);
  ASSERT_FALSE(v.renewed.empty());
  // ...while the operator sets a new password beside the running host.
  ASSERT_OK(db_->set_password("Ann", "the new password"));
  // This starts as true so that a false afterwards must have been written by the call. Losing to a
  // newer password is a normal outcome: the status is ok and the flag tells what happened.
  bool renewed = true;
  ASSERT_OK(db_->renew_hash("Ann", old_hash, v.renewed, &renewed));
  EXPECT_FALSE(renewed);
  EXPECT_TRUE(password_works("Ann", "the new password"));

  // Without a change in between the renewal is stored.
  ASSERT_OK(db_->set_hash("Ann", old_hash));
  ASSERT_OK(db_->renew_hash("Ann", old_hash, v.renewed, &renewed));
  EXPECT_TRUE(renewed);
  EXPECT_EQ(hash_of("Ann"), v.renewed);
  EXPECT_TRUE(password_works("Ann", "the password"));
}

TEST_P(AccountsTest, ListShowsNamesKeysCreatedAndLastLogin) {
  // The accounts are added in the order carol, Alice, bob, so the listing cannot pass by returning
  // them in order of creation.
  ASSERT_OK(db_->add("carol", {"DIRECTORY"}, "carols password"));
  clock_ += 60;
  ASSERT_OK(db_->add("Alice", {"SYSOP"}, "alices password"));
  clock_ += 60;
  ASSERT_OK(db_->add("bob", {}, "bobs password"));
  clock_ += 3600;
  ASSERT_OK(db_->record_login("ALICE"));
  ASSERT_OK(db_->set_preferences("Bob", {.charset = Charset::utf8}, nullptr));

  std::vector<AccountInfo> all;
  ASSERT_OK(db_->list(&all));
  // The times follow from the steps of the clock: Alice is created at +60 and bob at +120, and
  // Alice logs in 3600 later, at +3720. A last login of 0 means there has been none.
  const std::vector<AccountInfo> want = {
      {"Alice", {"SYSOP"}, 1'700'000'060, 1'700'003'720, {}},
      {"bob", {}, 1'700'000'120, 0, {.charset = Charset::utf8}},
      {"carol", {"DIRECTORY"}, 1'700'000'000, 0, {}},
  };
  EXPECT_EQ(all, want);
  EXPECT_EQ(db_->record_login("Nobody").code(), Status::Code::not_found);
}

TEST_P(AccountsTest, RemoveFindsTheNameIgnoringCase) {
  ASSERT_OK(db_->add("Ann", {}, "anns password"));
  ASSERT_OK(db_->add("Bob", {}, "bobs password"));
  // Neither account holds SYSOP, so the default guard does not stand in the way.
  ASSERT_OK(db_->remove("ANN"));
  LoginRecord r;
  EXPECT_EQ(db_->lookup("Ann", &r).code(), Status::Code::not_found);
  EXPECT_EQ(db_->remove("Ann").code(), Status::Code::not_found);
  EXPECT_OK(db_->lookup("Bob", &r));
  // The name is free again.
  EXPECT_OK(db_->add("ann", {}, "a new password"));
}

// Two handles are open at once, as with a running host and a command-line tool. Changes must be
// visible in both directions without reopening.
TEST_P(AccountsTest, AToolBesideTheHostSeesAndMakesChanges) {
  std::unique_ptr<AccountDb> tool = open_db();
  ASSERT_TRUE(tool);
  ASSERT_OK(tool->add("Ann", {"DIRECTORY"}, "anns password"));
  LoginRecord r;
  ASSERT_OK(db_->lookup("Ann", &r));
  Keys now;
  ASSERT_OK(tool->set_keys("Ann", {"MODS"}, {}, &now));
  // The same name was looked up a moment ago, so an answer kept from that time would lack MODS.
  ASSERT_OK(db_->lookup("Ann", &r));
  EXPECT_EQ(r.keys, (Keys{"DIRECTORY", "MODS"}));
}

struct GuardCase {
  const char* what;
  // No value means that Ann is alone, which is different from a second account with an empty key
  // list.
  std::optional<Keys> bob;  // the keys of a second account, if there is one
  bool remove;  // remove Ann, or take SYSOP from her
  LastSysop guard;
  bool refused;
};

// Ann holds SYSOP; taking it from her or removing her is refused only when no other account
// holds it and the guard is kept.
TEST_P(AccountsTest, TheLastSysopIsKeptUnlessLetGo) {
  // Together the rows vary the kind of change, the guard and who else holds SYSOP. The last row
  // has keys that contain the text SYSOP without being equal to it, so a search by substring would
  // wrongly count Bob as a holder.
  const std::vector<GuardCase> cases = {
      {"remove the only holder", std::nullopt, true, LastSysop::keep, true},
      {"take SYSOP from the only holder", std::nullopt, false, LastSysop::keep, true},
      {"remove the only holder, let go", std::nullopt, true, LastSysop::let_go, false},
      {"take SYSOP from the only holder, let go", std::nullopt, false, LastSysop::let_go, false},
      {"remove one of two holders", Keys{"SYSOP"}, true, LastSysop::keep, false},
      {"take SYSOP from one of two holders", Keys{"DIRECTORY", "SYSOP"}, false,
       LastSysop::keep, false},
      {"remove the holder beside one without it", Keys{"DIRECTORY"}, true, LastSysop::keep,
       true},
      {"take SYSOP beside one with keys like it", Keys{"SYSOPS", "MY SYSOP"}, false,
       LastSysop::keep, true},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<AccountInfo> all;
    ASSERT_OK(db_->list(&all));
    // Every case starts from an empty database. Clearing must let the guard go, or removing the
    // last holder left by the previous case would be refused.
    for (const AccountInfo& a : all) ASSERT_OK(db_->remove(a.name, LastSysop::let_go));
    // No password is checked in this test, so the ready dummy hash serves and saves computing a
    // new one for each account.
    ASSERT_OK(db_->add_hashed("Ann", {"DIRECTORY", "SYSOP"}, dummy_hash()));
    if (c.bob) {
      ASSERT_OK(db_->add_hashed("Bob", *c.bob, dummy_hash()));
    }

    // Ann is named in lower case and so is the key to take, so the guard has to work on the folded
    // forms.
    Keys now = {"UNTOUCHED"};
    Status s = c.remove ? db_->remove("ann", c.guard)
                        : db_->set_keys("ann", {"MODS"}, {"sysop"}, &now, c.guard);
    AccountInfo ann;
    // The status is kept and judged below, because after a successful removal the right answer is
    // not_found.
    Status found = db_->find("Ann", &ann);
    if (c.refused) {
      EXPECT_EQ(s.code(), Status::Code::invalid) << s.ToString();
      EXPECT_NE(s.message().find("SYSOP"), std::string::npos) << s.message();
      // The message must name the option that gets past the guard, since the person reading it
      // needs to know how to go on.
      EXPECT_NE(s.message().find("--force"), std::string::npos) << s.message();
      EXPECT_EQ(now, Keys{"UNTOUCHED"});
      ASSERT_OK(found);
      // A refusal is complete: MODS was to be added in the same call, and it must not be there
      // either.
      EXPECT_EQ(ann.keys, (Keys{"DIRECTORY", "SYSOP"}));
    } else if (c.remove) {
      EXPECT_OK(s);
      EXPECT_EQ(found.code(), Status::Code::not_found);
    } else {
      EXPECT_OK(s);
      EXPECT_EQ(now, (Keys{"DIRECTORY", "MODS"}));
      EXPECT_EQ(ann.keys, now);
    }
  }
}

TEST_P(AccountsTest, TheGuardLooksOnlyAtChangesThatTakeSysop) {
  ASSERT_OK(db_->add_hashed("Ann", {"SYSOP"}, dummy_hash()));
  ASSERT_OK(db_->add_hashed("Bob", {"DIRECTORY"}, dummy_hash()));
  Keys now;
  // Ann is the only holder of SYSOP, but this call takes a key she does not hold and leaves SYSOP
  // alone, so the default guard lets it through.
  EXPECT_OK(db_->set_keys("Ann", {"MODS"}, {"DIRECTORY"}, &now));
  EXPECT_EQ(now, (Keys{"MODS", "SYSOP"}));
  EXPECT_OK(db_->remove("Bob"));
  EXPECT_EQ(db_->remove("Nobody").code(), Status::Code::not_found);
  // An unknown account is reported as such even when the call asks to take SYSOP; the guard must
  // not hide the real reason.
  EXPECT_EQ(db_->set_keys("Nobody", {}, {"SYSOP"}, &now).code(), Status::Code::not_found);
  // Once no one holds SYSOP, nothing else is held back.
  ASSERT_OK(db_->set_keys("Ann", {}, {"SYSOP"}, &now, LastSysop::let_go));
  ASSERT_OK(db_->add_hashed("Cid", {"DIRECTORY"}, dummy_hash()));
  // Taking SYSOP from someone who does not hold it changes nothing about the holders, so there is
  // nothing to refuse.
  EXPECT_OK(db_->set_keys("Ann", {}, {"SYSOP"}, &now));
  EXPECT_OK(db_->remove("Cid"));
}

// Two tools beside each other, each taking SYSOP from one of its two holders: the test and
// the change are one transaction, so exactly one of them passes every round.
TEST_P(AccountsTest, TwoChangesBesideEachOtherNeverBothPassTheGuard) {
  // The second handle lets the two changes really compete in the storage, instead of taking turns
  // on one handle.
  std::unique_ptr<AccountDb> other = open_db();
  ASSERT_TRUE(other);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<AccountInfo> all;
    ASSERT_OK(db_->list(&all));
    for (const AccountInfo& a : all) ASSERT_OK(db_->remove(a.name, LastSysop::let_go));
    ASSERT_OK(db_->add_hashed("Ann", {"SYSOP"}, dummy_hash()));
    ASSERT_OK(db_->add_hashed("Bob", {"SYSOP"}, dummy_hash()));
    // Even rounds remove the accounts and odd rounds take the key, so both ways of losing a holder
    // are tried ten times each.
    const bool by_removal = round % 2 == 0;
    // No guard argument is passed on either path, so this also relies on keep being the default.
    auto take = [by_removal](AccountDb* db, const char* name) {
      Keys now;
      return by_removal ? db->remove(name) : db->set_keys(name, {}, {"SYSOP"}, &now);
    };
    // A small starting gate: each thread counts itself in and spins until both are there, so the
    // two changes begin as close together as possible. Without it, the first could be finished
    // before the other thread had started.
    std::atomic<int> ready{0};
    Status ann, bob;
    std::thread t([&] {
      ++ready;
      while (ready.load() < 2) {}
      bob = take(other.get(), "Bob");
    });
    ++ready;
    while (ready.load() < 2) {}
    ann = take(db_.get(), "Ann");
    // bob is written by the other thread, so it may be read only after the join.
    t.join();
    // The two results must differ: both ok would leave no holder, and both refused would mean that
    // a permitted change was blocked.
    EXPECT_NE(ann.ok(), bob.ok()) << ann.ToString() << " / " << bob.ToString();
    const Status& refused = ann.ok() ? bob : ann;
    EXPECT_EQ(refused.code(), Status::Code::invalid) << refused.ToString();
    // The stored state is counted as well, since the returned codes alone would not show a change
    // that was refused but applied.
    int holders = 0;
    ASSERT_OK(db_->list(&all));
    for (const AccountInfo& a : all) {
      holders += std::count(a.keys.begin(), a.keys.end(), "SYSOP") > 0 ? 1 : 0;
    }
    EXPECT_EQ(holders, 1);
  }
}

QORZL_ON_BOTH_BACKENDS(AccountsTest);

// What only a database in one SQLite file has.
class SqliteAccountsTest : public AccountsTest {};
// A derived fixture takes over the members but not the tests, so this suite runs just the tests
// written for it and needs its own instantiation.
INSTANTIATE_TEST_SUITE_P(Sqlite, SqliteAccountsTest, ::testing::Values(testing::Backend::sqlite),
                         testing::backend_name);

TEST_P(SqliteAccountsTest, TheFileIsWalAndReadableByItsOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; 0600 is read and write for the
  // owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // WAL mode is recorded in the file itself, so a separate connection sees it too.
  testing::OtherConnection other(path_);
  EXPECT_EQ(other.value("PRAGMA journal_mode"), "wal");
}

// A reader must never wait for a writer: a file another program switched to a rollback
// journal is put back in WAL mode, and refused while that cannot be done.
TEST_P(SqliteAccountsTest, OpenPutsTheFileBackInWalModeOrRefusesIt) {
  // The fixture's handle must be closed first, because SQLite cannot leave WAL mode while another
  // connection has the file open.
  db_.reset();
  testing::OtherConnection other(path_);
  ASSERT_EQ(other.value("PRAGMA journal_mode=DELETE"), "delete");
  // BEGIN alone takes no lock in SQLite; the SELECT does, and the open transaction holds it until
  // COMMIT.
  ASSERT_TRUE(other.exec("BEGIN; SELECT count(*) FROM accounts;"));  // holds a read lock

  AccountOptions options;
  // With no waiting time, the lock held above leads to an immediate busy answer instead of a
  // delay.
  options.busy_timeout_ms = 0;
  std::unique_ptr<AccountDb> db;
  Status s = AccountDb::open(path_, options, &db);
  EXPECT_EQ(s.code(), Status::Code::busy) << s.ToString();
  EXPECT_NE(s.message().find(path_.string()), std::string::npos) << s.message();
  EXPECT_FALSE(db);
  // The refused open leaves the file in the mode it was found in.
  EXPECT_EQ(other.value("PRAGMA journal_mode"), "delete");

  // With the read lock gone, the same call succeeds and switches the mode, so the refusal was
  // temporary.
  ASSERT_TRUE(other.exec("COMMIT"));
  ASSERT_OK(AccountDb::open(path_, options, &db));
  EXPECT_EQ(testing::OtherConnection(path_).value("PRAGMA journal_mode"), "wal");
}

TEST(AccountDbFiles, CreateRefusesAnExistingFileAndLeavesIt) {
  testing::ScratchDir dir;
  const auto path = dir.path() / "accounts.db";
  { std::ofstream(path) << "keep me"; }
  EXPECT_EQ(AccountDb::create(path).code(), Status::Code::exists);
  std::ifstream in(path);
  // The extra parentheses around the first argument are needed: without them, C++ would read this
  // line as the declaration of a function.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep me");
}

TEST(AccountDbFiles, OpenRefusesWhatIsNoAccountDatabase) {
  testing::ScratchDir dir;
  std::unique_ptr<AccountDb> db;

  const auto missing = dir.path() / "missing.db";
  EXPECT_EQ(AccountDb::open(missing, {}, &db).code(), Status::Code::not_found);
  // SQLite by default creates a missing file when opening it, so the absence is checked as well as
  // the code. A mistyped path must not leave an empty database behind.
  EXPECT_FALSE(std::filesystem::exists(missing));

  // The text is longer than the 100 bytes of an SQLite header, so it is refused for its content
  // and not for being too short.
  const auto text = dir.path() / "text.db";
  { std::ofstream(text) << "this is not a database, only some text of the right length....."
                           "................................................................"; }
  Status s = AccountDb::open(text, {}, &db);
  EXPECT_EQ(s.code(), Status::Code::corrupt) << s.ToString();
  EXPECT_NE(s.message().find("text.db"), std::string::npos) << s.message();

  // This is a real SQLite database that even has a table called accounts, so neither the format
  // nor the table's name is enough to be accepted.
  const auto other = dir.path() / "other.db";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE accounts (name TEXT)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_EQ(AccountDb::open(other, {}, &db).code(), Status::Code::corrupt);
  EXPECT_FALSE(db);
}

// An account database as an older version made it: the table of versions 1 and 2 (keys apart
// by spaces in 1, one a line in 2), with the settings' columns from 3 and the SSH keys' table
// from 4, with Ann, Bob and the further names given.
void make_old_database(const std::filesystem::path& path, int version,
                       const std::string& ann_keys, const std::vector<std::string>& more = {}) {
  // One hash serves all the accounts, made with the lowest pass count to keep the test quick. A
  // failed assertion in this helper ends the helper but not the calling test.
  std::string hash;
  ASSERT_OK(hash_password("a password", HashParams{1, HashParams::interactive().memlimit}, &hash));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // The parts are joined into one script without any quoting, so the keys and names passed in must
  // hold no single quote. The later versions are built by adding to the first table, just as far
  // as the version number asks.
  const std::string sql =
      "PRAGMA journal_mode=WAL; "
      "CREATE TABLE accounts (name TEXT NOT NULL UNIQUE COLLATE NOCASE, "
      "keys TEXT NOT NULL DEFAULT '', hash TEXT NOT NULL, created INTEGER NOT NULL, "
      "last_login INTEGER NOT NULL DEFAULT 0); "
      "INSERT INTO accounts (name, keys, hash, created) VALUES "
      "('Ann', '" + ann_keys + "', '" + hash + "', 1), ('Bob', '', '" + hash + "', 2); " +
      [&] {
        // The further accounts leave out the keys column and so get its empty default.
        std::string rows;
        for (const std::string& name : more) {
          rows += "INSERT INTO accounts (name, hash, created) VALUES ('" + name + "', '" + hash +
                  "', 3); ";
        }
        return rows;
      }() +
      (version >= 3
           ? "ALTER TABLE accounts ADD COLUMN charset TEXT NOT NULL DEFAULT 'auto' "
             "CHECK (charset IN ('auto', 'utf8', 'cp437')); "
             "ALTER TABLE accounts ADD COLUMN colour TEXT NOT NULL DEFAULT 'auto' "
             "CHECK (colour IN ('auto', 'on', 'off')); "
             "ALTER TABLE accounts ADD COLUMN paging TEXT NOT NULL DEFAULT 'on' "
             "CHECK (paging IN ('on', 'off')); "
           : "") +
      (version >= 4 ? "CREATE TABLE ssh_keys (account TEXT NOT NULL COLLATE NOCASE, "
                      "type TEXT NOT NULL, blob TEXT NOT NULL, fingerprint TEXT NOT NULL, "
                      "comment TEXT NOT NULL DEFAULT '', UNIQUE (account, fingerprint), "
                      "UNIQUE (account, blob)); "
                    : "") +
      "PRAGMA application_id = 1903327852; PRAGMA user_version = " + std::to_string(version) + ";";
  // The error text belongs to the connection, so it has to be read before the close below.
  EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(raw);
  sqlite3_close(raw);
}

// Opening converts an older database once: every key kept, every account with the default
// settings and no SSH keys, and what is changed afterwards stays at the next open.
TEST(AccountDbFiles, OpenConvertsAnOlderVersionOnce) {
  struct Old {
    int version;
    std::string ann_keys;  // as that version stored DIRECTORY and SYSOP
  };
  // The last word of the line is the key's comment, which is checked below after being stored.
  const std::string ssh_line =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIP3jralY1cvJmSOgj66BVDObTiVGnL6/xlRNpqUjvJxS bob";
  for (const Old& old :
       {Old{1, "DIRECTORY SYSOP"}, Old{2, "DIRECTORY\nSYSOP"}, Old{3, "DIRECTORY\nSYSOP"},
        Old{4, "DIRECTORY\nSYSOP"}}) {
    SCOPED_TRACE("version " + std::to_string(old.version));
    // Each version gets its own directory, so no database is left over from the one before.
    testing::ScratchDir dir;
    const auto path = dir.path() / std::string(kAccountsFile);
    make_old_database(path, old.version, old.ann_keys);

    // The first round converts the database and then changes it; the second opens the result
    // again. The checks after the inner block run in both rounds, so a conversion that ran twice
    // and disturbed the changes would show.
    for (int open = 0; open < 2; ++open) {
      SCOPED_TRACE("open " + std::to_string(open + 1));
      std::unique_ptr<AccountDb> db;
      ASSERT_OK(AccountDb::open(path, {}, &db));
      AccountInfo ann, bob;
      ASSERT_OK(db->find("Ann", &ann));
      ASSERT_OK(db->find("Bob", &bob));
      EXPECT_EQ(ann.keys, (Keys{"DIRECTORY", "SYSOP"}));
      EXPECT_EQ(ann.preferences, Preferences{});
      if (open == 0) {
        EXPECT_TRUE(bob.keys.empty());
        EXPECT_EQ(bob.preferences, Preferences{});
        Keys now;
        // The space in this key is deliberate. Version 1 kept keys apart by spaces, so converting
        // again would split it into PUBLIC and KEY.
        ASSERT_OK(db->set_keys("Bob", {"public key"}, {}, &now));
        ASSERT_OK(db->set_preferences("Bob", {.charset = Charset::cp437, .paging = false},
                                      nullptr));
        // Cyd is added after the conversion, so the checks below cover new accounts in a converted
        // database as well as old ones.
        ASSERT_OK(db->add("Cyd", {}, "cyds password"));
        std::vector<SshKey> none;
        ASSERT_OK(db->ssh_keys("Ann", &none));
        EXPECT_TRUE(none.empty());
        ASSERT_OK(db->add_ssh_key("Bob", ssh_line));
      }
      std::vector<SshKey> bobs;
      ASSERT_OK(db->ssh_keys("Bob", &bobs));
      // Exactly one key is expected in both rounds: the second open must neither lose it nor store
      // it again.
      ASSERT_EQ(bobs.size(), 1u);
      EXPECT_EQ(bobs[0].comment, "bob");
      ASSERT_OK(db->find("Bob", &bob));
      EXPECT_EQ(bob.keys, Keys{"PUBLIC KEY"});
      EXPECT_EQ(bob.preferences, (Preferences{Charset::cp437, Colour::automatic, false}));
      LoginRecord cyd;
      ASSERT_OK(db->lookup("Cyd", &cyd));
      EXPECT_EQ(cyd.preferences, Preferences{});
    }
    // The stored form is read past AccountDb. The skeleton column must be filled both for the
    // accounts that were converted and for the one added later.
    testing::OtherConnection other(path);
    EXPECT_EQ(other.value("PRAGMA user_version"), "5");
    for (const char* name : {"Ann", "Bob", "Cyd"}) {
      EXPECT_EQ(other.value(std::string("SELECT skeleton FROM accounts WHERE name = '") + name + "'"),
                name_skeleton(name)) << name;
    }
    EXPECT_FALSE(other.exec("UPDATE accounts SET colour = 'blue'"));  // checked as in a new one
  }
}

TEST(AccountDbFiles, OpenRefusesANewerVersionAndLeavesIt) {
  testing::ScratchDir dir;
  const auto path = dir.path() / std::string(kAccountsFile);
  ASSERT_OK(AccountDb::create(path));
  // Version 6 is one above the version 5 that conversion leads to, so this is the nearest case
  // that has to be refused.
  ASSERT_TRUE(testing::OtherConnection(path).exec("PRAGMA user_version = 6"));
  std::unique_ptr<AccountDb> db;
  Status s = AccountDb::open(path, {}, &db);
  EXPECT_EQ(s.code(), Status::Code::corrupt) << s.ToString();
  // The message gives the version found, so the reader can tell a newer database from a damaged
  // one, although both have the code corrupt.
  EXPECT_NE(s.message().find("(6)"), std::string::npos) << s.message();
  EXPECT_FALSE(db);
  // The number is still 6, so the file was not marked down to a version this code knows.
  EXPECT_EQ(testing::OtherConnection(path).value("PRAGMA user_version"), "6");
}

TEST(FirstSysop, PasswordGoesToAnOwnerOnlyFileAndWorks) {
  testing::ScratchDir dir;
  ASSERT_OK(create_accounts_with_sysop(dir.path()));
  const auto pw_path = dir.path() / std::string(kSysopPasswordFile);
  struct stat st {};
  ASSERT_EQ(::stat(pw_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(pw_path);
  std::string password;
  // getline() drops the line end, so what is checked is the password alone.
  std::getline(in, password);
  EXPECT_OK(check_password(password, 20));

  std::unique_ptr<AccountDb> db;
  ASSERT_OK(AccountDb::open(dir.path() / std::string(kAccountsFile), {}, &db));
  LoginRecord r;
  // The name is looked up in lower case but comes back as "Sysop". The password from the file must
  // fit the stored hash, which shows that both files come from the same run.
  ASSERT_OK(db->lookup("sysop", &r));
  EXPECT_EQ(r.name, "Sysop");
  EXPECT_EQ(r.keys, Keys{"SYSOP"});
  EXPECT_TRUE(verify_password(r.hash, password).good);
}

TEST(FirstSysop, RefusesWhenEitherFileExistsAndKeepsIt) {
  testing::ScratchDir dir;
  const auto pw_path = dir.path() / std::string(kSysopPasswordFile);
  const auto db_path = dir.path() / std::string(kAccountsFile);
  { std::ofstream(pw_path) << "an earlier password\n"; }
  EXPECT_EQ(create_accounts_with_sysop(dir.path()).code(), Status::Code::exists);
  // The leftover password file must be noticed before the database is made; otherwise there would
  // be an account whose password was written nowhere.
  EXPECT_FALSE(std::filesystem::exists(db_path));
  std::filesystem::remove(pw_path);

  ASSERT_OK(create_accounts_with_sysop(dir.path()));
  // The password is read before the second call and tried after it, so a second run that replaced
  // the account or its hash would fail the last check.
  std::ifstream in(pw_path);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(create_accounts_with_sysop(dir.path()).code(), Status::Code::exists);
  std::unique_ptr<AccountDb> db;
  ASSERT_OK(AccountDb::open(db_path, {}, &db));
  LoginRecord r;
  ASSERT_OK(db->lookup("Sysop", &r));
  EXPECT_TRUE(verify_password(r.hash, first).good);
}

}  // namespace
}  // namespace qorzl::host
