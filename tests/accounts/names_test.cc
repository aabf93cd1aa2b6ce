// Look-alike names: the skeleton that tells them, the names that pass for "Sysop" refused or
// found taken, good names of many scripts still made, and the skeletons of an older database
// made when it is opened, its look-alike pairs kept.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/accounts.h"
#include "host/hasher.h"
#include "host/names.h"
#include "tests/accounts/scratch.h"

namespace qorzl::host {
namespace {

using Groups = std::vector<std::vector<std::string>>;

TEST(NameSkeleton, LookAlikesShareItAndOthersDoNot) {
  struct Pair {
    const char* what;
    std::string a, b;
    bool alike;
  };
  const std::vector<Pair> pairs = {
      {"ASCII letter case", "Sysop", "sYSOP", true},
      {"letter case beyond ASCII", "\xc3\x89mile", "\xc3\xa9MILE", true},
      {"composed and decomposed", "\xc3\x89mile", "E\xcc\x81mile", true},
      {"a Cyrillic u", "Sysop", "S\xd1\x83sop", true},
      {"all Cyrillic", "Sysop", "\xd0\x85\xd1\x83\xd1\x95\xd0\xbe\xd1\x80", true},
      {"Greek omicron and rho", "Sysop", "Sys\xce\xbf\xcf\x81", true},
      {"a digit zero for an o", "John", "J0hn", true},
      {"rn for m", "Modern", "rnodern", true},
      {"fullwidth letters", "Sysop", "\xef\xbc\xb3\xef\xbd\x99\xef\xbd\x93\xef\xbd\x8f\xef\xbd\x90",
       true},
      {"mathematical bold", "Sysop",
       "\xf0\x9d\x90\x92\xf0\x9d\x90\xb2\xf0\x9d\x90\xac\xf0\x9d\x90\xa8\xf0\x9d\x90\xa9", true},
      {"a visible accent", "Emile", "\xc3\x89mile", false},
      {"another letter", "Ann", "Anne", false},
      {"i and l", "Bill", "Bili", false},
      {"another script's word", "Sysop", "\xd0\x94\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9",
       false},
  };
  for (const Pair& p : pairs) {
    EXPECT_EQ(name_skeleton(p.a) == name_skeleton(p.b), p.alike) << p.what;
  }
}

// Only one letter case makes a capital I look like an l: the probes of a new name read it
// before the fold too, so "PauI" finds "Paul" taken, and "Bili" still differs from "Bill".
TEST(NameSkeleton, ProbesReadTheNameBeforeTheFoldToo) {
  const std::vector<std::string> paul = name_probes("PauI");
  ASSERT_EQ(paul.size(), 2u);
  EXPECT_EQ(paul[0], name_skeleton("PauI"));
  EXPECT_EQ(paul[1], name_skeleton("Paul"));
  EXPECT_EQ(name_probes("Bob"), std::vector<std::string>{name_skeleton("Bob")});
  for (const std::string& probe : name_probes("Bili")) EXPECT_NE(probe, name_skeleton("Bill"));
}

TEST(NameSkeleton, LookAlikeGroupsKeepTheOrderGiven) {
  const std::string cyrillic = "s\xd1\x83sop";
  EXPECT_EQ(look_alike_groups({"Sysop", "Ann", cyrillic, "PauI", "Bob", "Paul", "SYSOP"}),
            (Groups{{"Sysop", cyrillic, "SYSOP"}, {"PauI", "Paul"}}));
  EXPECT_EQ(look_alike_groups({"Ann", "Bob", "Bill", "Bili"}), Groups{});
  EXPECT_EQ(look_alike_groups({}), Groups{});
}

class LookAlikeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() / std::string(kAccountsFile);
    ASSERT_OK(AccountDb::create(path_));
    ASSERT_OK(AccountDb::open(path_, {}, &db_));
    ASSERT_OK(hash_password("a password", HashParams{1, HashParams::interactive().memlimit}, &hash_));
    ASSERT_OK(add("Sysop"));
  }

  // Adds the account with a hash made once, as a sign-up does (the host hashes beforehand).
  Status add(const std::string& name) { return db_->add_hashed(name, {}, hash_); }

  std::vector<std::string> names() {
    std::vector<AccountInfo> all;
    EXPECT_OK(db_->list(&all));
    std::vector<std::string> out;
    for (const AccountInfo& a : all) out.push_back(a.name);
    return out;
  }

  testing::ScratchDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<AccountDb> db_;
  std::string hash_;
};

struct Impostor {
  const char* what;
  std::string name;
  Status::Code code;  // invalid: against the rules; exists: found taken
};

// Every name that passed for "Sysop" is refused by the rules or found taken, by the check
// before a sign-up hashes and by the add itself, and nothing is added.
TEST_F(LookAlikeTest, NamesThatPassForSysopAreRefusedOrTaken) {
  const std::vector<Impostor> impostors = {
      {"a no-break space inside", "Sys\xc2\xa0op", Status::Code::invalid},
      {"a no-break space after", "Sysop\xc2\xa0", Status::Code::invalid},
      {"a Cyrillic u", "S\xd1\x83sop", Status::Code::exists},
      {"a zero-width space inside", "Sy\xe2\x80\x8bsop", Status::Code::invalid},
      {"a zero-width space after", "Sysop\xe2\x80\x8b", Status::Code::invalid},
      {"a byte-order mark before", "\xef\xbb\xbfSysop", Status::Code::invalid},
      {"behind a right-to-left override", "\xe2\x80\xaeposyS", Status::Code::invalid},
      {"only a zero-width space", "\xe2\x80\x8b", Status::Code::invalid},
      {"another letter case", "SYSOP", Status::Code::exists},
      {"all Cyrillic", "\xd0\x85\xd1\x83\xd1\x95\xd0\xbe\xd1\x80", Status::Code::exists},
      {"a digit zero", "Sys0p", Status::Code::exists},
      {"fullwidth", "\xef\xbc\xb3\xef\xbd\x99\xef\xbd\x93\xef\xbd\x8f\xef\xbd\x90",
       Status::Code::exists},
      {"a soft hyphen", "Sys\xc2\xadop", Status::Code::invalid},
      {"a Hangul filler", "Sysop\xe3\x85\xa4", Status::Code::invalid},
      {"decomposed", "Syso\xcc\x81p", Status::Code::invalid},
  };
  for (const Impostor& i : impostors) {
    Status free = db_->name_free(i.name);
    EXPECT_EQ(free.code(), i.code) << i.what << ": " << free.ToString();
    Status add = this->add(i.name);
    EXPECT_EQ(add.code(), i.code) << i.what << ": " << add.ToString();
    if (i.code == Status::Code::exists) {
      EXPECT_NE(add.message().find("\"Sysop\""), std::string::npos) << add.message();
    }
  }
  EXPECT_EQ(names(), std::vector<std::string>{"Sysop"});
}

TEST_F(LookAlikeTest, ACapitalIForAnLIsTakenWhenTheLCameFirst) {
  ASSERT_OK(add("Paul"));
  EXPECT_EQ(add("PauI").code(), Status::Code::exists);
  EXPECT_EQ(db_->name_free("PAUI").code(), Status::Code::exists);
  EXPECT_OK(db_->name_free("Paula"));
}

// Names of many scripts, with accents and marks, each beside the others.
TEST_F(LookAlikeTest, GoodNamesOfManyScriptsAreMade) {
  const std::vector<std::string> good = {
      "\xc3\x89mile Zola",                                      // Émile Zola
      "Zo\xc3\xab",                                             // Zoë
      "Jos\xc3\xa9 Garc\xc3\xad" "a",                           // José García
      "Nguy\xe1\xbb\x85n V\xc4\x83n An",                        // Nguyễn Văn An
      "\xd0\x94\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9",  // Дмитрий
      "\xce\x95\xce\xbb\xce\xad\xce\xbd\xce\xb7",               // Ελένη
      "\xd9\x85\xd8\xad\xd9\x85\xd8\xaf",                       // محمد
      "\xd7\xa9\xd7\xa8\xd7\x94",                               // שרה
      "\xe6\x9d\x8e\xe5\xb0\x8f\xe9\xbe\x8d",                   // 李小龍
      "\xe3\x81\x95\xe3\x81\x8f\xe3\x82\x89",                   // さくら
      "\xea\xb9\x80\xeb\xaf\xbc\xec\xa4\x80",                   // 김민준
      "\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87",  // नमस्ते
      "\xe0\xb8\xaa\xe0\xb8\xa1\xe0\xb8\x8a\xe0\xb8\xb2\xe0\xb8\xa2",  // สมชาย
      "O'Brien",
      "Jean-Luc",
      "J. R. Smith",
      "dark_knight",
      "R2-D2",
  };
  for (const std::string& name : good) {
    EXPECT_OK(check_name(name)) << name;
    EXPECT_OK(add(name)) << name;
  }
  EXPECT_EQ(names().size(), good.size() + 1);
}

// A name typed decomposed is kept composed (the sign-up composes it) and found by a login
// that types it decomposed again.
TEST_F(LookAlikeTest, ALoginTypedDecomposedFindsTheComposedName) {
  const std::string decomposed = "E\xcc\x81mile";
  const std::string composed = composed_name(decomposed);
  EXPECT_EQ(composed, "\xc3\x89mile");
  ASSERT_OK(add(composed));
  LoginRecord r;
  ASSERT_OK(db_->lookup(decomposed, &r));
  EXPECT_EQ(r.name, composed);
  EXPECT_EQ(db_->lookup("E\xcc\x81mil", &r).code(), Status::Code::not_found);
}

// Skeletons made with other Unicode data are made again at the next open: a stale skeleton
// would let a look-alike through.
TEST_F(LookAlikeTest, SkeletonsOfOtherDataAreMadeAgainAtOpen) {
  db_.reset();
  {
    testing::OtherConnection other(path_);
    ASSERT_TRUE(other.exec("UPDATE accounts SET skeleton = 'stale'; "
                           "UPDATE properties SET value = 'ICU 1.0' WHERE name = 'skeletons'"));
  }
  ASSERT_OK(AccountDb::open(path_, {}, &db_));
  EXPECT_EQ(add("S\xd1\x83sop").code(), Status::Code::exists);
  testing::OtherConnection other(path_);
  EXPECT_EQ(other.value("SELECT skeleton FROM accounts WHERE name = 'Sysop'"),
            name_skeleton("Sysop"));
  EXPECT_EQ(other.value("SELECT value FROM properties WHERE name = 'skeletons'"),
            name_skeleton_version());
}

// Look-alike pairs an older database holds are kept as they are when it is converted, and
// still keep a third look-alike out.
TEST(LookAlikeFiles, AnOlderDatabaseKeepsItsLookAlikePairs) {
  testing::ScratchDir dir;
  const auto path = dir.path() / std::string(kAccountsFile);
  ASSERT_OK(AccountDb::create(path));
  {
    // As version 4 held them, before the skeletons and their rules.
    testing::OtherConnection made_by_hand(path);
    ASSERT_TRUE(made_by_hand.exec(
        "DROP INDEX accounts_by_skeleton; DROP TABLE properties; "
        "ALTER TABLE accounts DROP COLUMN skeleton; PRAGMA user_version = 4; "
        "INSERT INTO accounts (name, hash, created) VALUES "
        "('Sysop', '$argon2id$x', 1), ('S\xd1\x83sop', '$argon2id$x', 2), "
        "('Sy\xe2\x80\x8bsop', '$argon2id$x', 3)"));
  }
  std::unique_ptr<AccountDb> db;
  ASSERT_OK(AccountDb::open(path, {}, &db));
  std::vector<AccountInfo> all;
  ASSERT_OK(db->list(&all));
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(db->add("\xd0\x85ysop", {}, "a password").code(), Status::Code::exists);
  LoginRecord r;
  EXPECT_OK(db->lookup("S\xd1\x83sop", &r));
  EXPECT_EQ(testing::OtherConnection(path).value("PRAGMA user_version"), "5");
}

}  // namespace
}  // namespace qorzl::host
