// SSH public keys: lines as ssh-keygen writes them parsed to OpenSSH's own fingerprint, the
// lines the host refuses and why, files of several keys, and the keys an account holds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/accounts.h"
#include "host/ssh_keys.h"
#include "tests/accounts/keygen.h"
#include "tests/accounts/scratch.h"

namespace qorzl::host {
namespace {

// Keys made once for every test here: ssh-keygen is slow for RSA.
class SshKeys : public ::testing::Test {
 protected:
  // GoogleTest runs this once, before the first test of the suite. The tests share these keys and
  // only read them, so they do not depend on the order they run in.
  static void SetUpTestSuite() {
    folder_ = new testing::ScratchDir;
    const auto& d = folder_->path();
    ed25519_ = testing::make_key(d, "ed", "ed25519");
    other_ = testing::make_key(d, "other", "ed25519", 0, "other key");
    ecdsa256_ = testing::make_key(d, "ec256", "ecdsa", 256);
    ecdsa384_ = testing::make_key(d, "ec384", "ecdsa", 384);
    ecdsa521_ = testing::make_key(d, "ec521", "ecdsa", 521);
    rsa2048_ = testing::make_key(d, "rsa2048", "rsa", 2048);
    // Made in order to be refused: 1024 bits is under the 2048 that the parser asks of an RSA key.
    rsa1024_ = testing::make_key(d, "rsa1024", "rsa", 1024);
  }
  // Deleting the folder object runs its destructor, which removes the key files from disk.
  static void TearDownTestSuite() { delete folder_; }

  // Each test gets a new database holding Ann and Bob without keys, so nothing one test adds
  // reaches another. A failed ASSERT here keeps the test body from running with a null db_.
  void SetUp() override {
    path_ = dir_.path() / std::string(kAccountsFile);
    ASSERT_OK(AccountDb::create(path_));
    ASSERT_OK(AccountDb::open(path_, {}, &db_));
    ASSERT_OK(db_->add_hashed("Ann", {}, kHash));
    ASSERT_OK(db_->add_hashed("Bob", {}, kHash));
  }

  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
  // failure the test goes on with whatever list was filled in.
  std::vector<SshKey> keys_of(const std::string& name) {
    std::vector<SshKey> keys;
    EXPECT_OK(db_->ssh_keys(name, &keys));
    return keys;
  }

  static SshKey parsed(const testing::MadeKey& k) {
    SshKey key;
    EXPECT_OK(parse_ssh_key(k.line, &key));
    return key;
  }

  static constexpr std::string_view kHash = "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA";
  static inline testing::ScratchDir* folder_ = nullptr;
  static inline testing::MadeKey ed25519_, other_, ecdsa256_, ecdsa384_, ecdsa521_, rsa2048_,
      rsa1024_;
  // Declared before db_ so that it is destroyed after it: members go in reverse order, and the
  // database is closed before its folder is removed.
  testing::ScratchDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<AccountDb> db_;
};

TEST_F(SshKeys, EachTypeTakenGivesOpenSshsFingerprint) {
  // Rows point at the shared keys instead of copying them. The array is local, so it is built
  // after the suite setup has filled them in.
  const struct {
    const testing::MadeKey* key;
    const char* type;
  } rows[] = {{&ed25519_, "ssh-ed25519"},         {&ecdsa256_, "ecdsa-sha2-nistp256"},
              {&ecdsa384_, "ecdsa-sha2-nistp384"}, {&ecdsa521_, "ecdsa-sha2-nistp521"},
              {&rsa2048_, "ssh-rsa"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    SshKey k;
    ASSERT_OK(parse_ssh_key(row.key->line, &k));
    EXPECT_EQ(k.type, row.type);
    EXPECT_EQ(k.fingerprint, row.key->fingerprint);
    // Joining the parts with single spaces must give back the line, which shows that the blob is
    // kept as its base64 text exactly as read.
    EXPECT_EQ(row.key->line, k.type + " " + k.blob + " someone@example");
    EXPECT_EQ(k.comment, "someone@example");
  }
}

TEST_F(SshKeys, FieldsApartByTabsAndACommentWithSpacesOrNone) {
  const std::string blob = parsed(ed25519_).blob;
  // Spaces and line ends around the comment are dropped, but those inside it stay: "   two  spaces
  // " becomes "two  spaces".
  const struct {
    std::string line;
    std::string comment;
  } rows[] = {{"ssh-ed25519\t" + blob + "\tmy laptop key\r\n", "my laptop key"},
              {"  ssh-ed25519 " + blob, ""},
              {"ssh-ed25519 " + blob + "   two  spaces ", "two  spaces"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    SshKey k;
    ASSERT_OK(parse_ssh_key(row.line, &k));
    EXPECT_EQ(k.fingerprint, ed25519_.fingerprint);
    EXPECT_EQ(k.comment, row.comment);
  }
}

TEST_F(SshKeys, LinesRefusedWithTheirReason) {
  // A valid blob, so that in the rows using it whole the refusal comes from the part that differs,
  // such as the type or the comment.
  const std::string ed_blob = parsed(ed25519_).blob;
  const struct {
    const char* what;
    std::string line;
    const char* reason;  // in the message
  } rows[] = {
      {"RSA under 2048 bits", rsa1024_.line, "1024 bits is too weak"},
      {"DSA", "ssh-dss AAAAB3NzaC1kc3MAAACBAP1 old", "DSA keys are refused"},
      {"unknown type", "ssh-foo " + ed_blob, "\"ssh-foo\" is not a key type"},
      {"security key", "sk-ssh-ed25519@openssh.com " + ed_blob, "not a key type"},
      {"options first", "no-pty " + ed25519_.line, "options before the key"},
      {"type the blob does not have", "ssh-rsa " + ed_blob, "not a valid ssh-rsa"},
      {"blob not base64", "ssh-ed25519 !!!notbase64!!!", "not a valid ssh-ed25519"},
      {"blob cut short", "ssh-ed25519 " + ed_blob.substr(0, 40), "not a valid ssh-ed25519"},
      {"no blob", "ssh-ed25519", "not a valid ssh-ed25519"},
      {"nothing", "   ", "no public key"},
      {"control character in comment", "ssh-ed25519 " + ed_blob + " a\x1b[2Jb", "comment"},
      {"comment not UTF-8", "ssh-ed25519 " + ed_blob + " caf\xe9", "comment"},
      {"line too long", "ssh-ed25519 " + ed_blob + " " + std::string(kMaxKeyLineBytes, 'x'),
       "too long"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Holds a marker value, so the last check in the loop can tell that a refused line left the
    // output alone.
    SshKey k{"untouched", "", "", ""};
    Status s = parse_ssh_key(row.line, &k);
    EXPECT_EQ(s.code(), Status::Code::invalid) << s.ToString();
    EXPECT_NE(s.message().find(row.reason), std::string::npos) << s.message();
    EXPECT_EQ(k.type, "untouched");
  }
}

TEST_F(SshKeys, AFileOfLinesSkipsCommentsAndNamesTheBadLine) {
  const std::string text = "# my keys\n\n" + ed25519_.line + "\n   \n" + ecdsa256_.line +
                           "\n  # an old one\n" + rsa2048_.line;  // no line end at the end
  std::vector<SshKeyLine> keys;
  ASSERT_OK(parse_ssh_key_lines(text, &keys));
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].line, 3);
  EXPECT_EQ(keys[1].line, 5);
  EXPECT_EQ(keys[2].line, 7);
  EXPECT_EQ(keys[2].key.fingerprint, rsa2048_.fingerprint);

  const std::vector<SshKeyLine> before = keys;
  Status s = parse_ssh_key_lines(ed25519_.line + "\n\n" + rsa1024_.line + "\n", &keys);
  EXPECT_EQ(s.code(), Status::Code::invalid);
  EXPECT_TRUE(s.message().starts_with("line 3: ")) << s.message();
  EXPECT_EQ(keys, before);

  // Text with no keys in it is a success, and it empties the list left from before.
  ASSERT_OK(parse_ssh_key_lines("# nothing here\n\n", &keys));
  EXPECT_TRUE(keys.empty());
}

TEST_F(SshKeys, AddListAndRemove) {
  SshKey added;
  // Given as "ann" here and "ANN" below, for the account made as "Ann": names are matched in any
  // letter case.
  ASSERT_OK(db_->add_ssh_key("ann", ed25519_.line, &added));
  EXPECT_EQ(added, parsed(ed25519_));
  ASSERT_OK(db_->add_ssh_keys("ANN", {parsed(rsa2048_), parsed(ecdsa521_)}));
  // The keys are expected in the order they were added, across both calls.
  EXPECT_EQ(keys_of("Ann"), (std::vector<SshKey>{parsed(ed25519_), parsed(rsa2048_),
                                                 parsed(ecdsa521_)}));
  EXPECT_TRUE(keys_of("Bob").empty());

  ASSERT_OK(db_->remove_ssh_key("Ann", rsa2048_.fingerprint));
  EXPECT_EQ(keys_of("Ann"), (std::vector<SshKey>{parsed(ed25519_), parsed(ecdsa521_)}));
  EXPECT_EQ(db_->remove_ssh_key("Ann", rsa2048_.fingerprint).code(), Status::Code::not_found);
  // A fingerprint is case-sensitive base64: the same letters in another case are another key.
  std::string shouted = ed25519_.fingerprint;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-casing could in principle leave a fingerprint as it was. The call would then name the
  // held key and remove it, so it is made only when the two differ.
  if (shouted != ed25519_.fingerprint) {
    EXPECT_EQ(db_->remove_ssh_key("Ann", shouted).code(), Status::Code::not_found);
  }
  EXPECT_EQ(keys_of("Ann").size(), 2u);
}

TEST_F(SshKeys, RefusalsChangeNothing) {
  ASSERT_OK(db_->add_ssh_key("Ann", ed25519_.line));
  // The calls run while this array is being filled, in row order and on the same database; the
  // loop afterwards only looks at their results. The first row shows that a key with another
  // comment is still the same key.
  const struct {
    const char* what;
    Status s;
    Status::Code code;
  } rows[] = {
      {"held already", db_->add_ssh_key("ann", ed25519_.line + " another comment"),
       Status::Code::exists},
      {"one of several held", db_->add_ssh_keys("Ann", {parsed(rsa2048_), parsed(ed25519_)}),
       Status::Code::exists},
      {"given twice", db_->add_ssh_keys("Ann", {parsed(rsa2048_), parsed(rsa2048_)}),
       Status::Code::exists},
      {"bad line", db_->add_ssh_key("Ann", rsa1024_.line), Status::Code::invalid},
      {"unknown account", db_->add_ssh_key("Cyd", rsa2048_.line), Status::Code::not_found},
      {"remove on unknown account", db_->remove_ssh_key("Cyd", ed25519_.fingerprint),
       Status::Code::not_found},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.s.code(), row.code) << row.s.ToString();
  }
  // Two of the refused batches began with the new RSA key. Finding only the first key here shows
  // that a batch is added whole or not at all.
  EXPECT_EQ(keys_of("Ann"), std::vector<SshKey>{parsed(ed25519_)});
  std::vector<SshKey> none;
  EXPECT_EQ(db_->ssh_keys("Cyd", &none).code(), Status::Code::not_found);
}

TEST_F(SshKeys, HoldsFindsTheKeyByBlobOrFingerprintOnItsAccountOnly) {
  ASSERT_OK(db_->add_ssh_key("Ann", ed25519_.line));
  ASSERT_OK(db_->add_ssh_key("Bob", other_.line));
  // The key may be given as a fingerprint or as a blob. The bare prefix "SHA256:" and an empty
  // string match nothing, so a partial fingerprint does not count.
  const struct {
    const char* name;
    std::string key;
    bool held;
  } rows[] = {
      {"Ann", ed25519_.fingerprint, true},      {"aNN", parsed(ed25519_).blob, true},
      {"Ann", other_.fingerprint, false},       {"Ann", parsed(other_).blob, false},
      {"Bob", other_.fingerprint, true},        {"Bob", ed25519_.fingerprint, false},
      {"Ann", "SHA256:", false},                {"Ann", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + row.key);
    // Starts as the opposite of what is expected, so a call that succeeds without writing its
    // answer fails the check.
    bool held = !row.held;
    SshKey which;
    ASSERT_OK(db_->holds_ssh_key(row.name, row.key, &held, &which));
    EXPECT_EQ(held, row.held);
    if (row.held) {
      EXPECT_TRUE(which.fingerprint == row.key || which.blob == row.key) << which.fingerprint;
    }
  }
  // Starts true to show that an unknown account sets the answer to false as well as returning
  // not_found.
  bool held = true;
  EXPECT_EQ(db_->holds_ssh_key("Cyd", ed25519_.fingerprint, &held).code(),
            Status::Code::not_found);
  EXPECT_FALSE(held);
}

// A removed account's keys go with it: a new account of the same name starts with none,
// even where the account row was deleted by hand and its keys left behind.
TEST_F(SshKeys, KeysNeverPassToANewAccountOfTheSameName) {
  ASSERT_OK(db_->add_ssh_key("Ann", ed25519_.line));
  ASSERT_OK(db_->add_ssh_key("Bob", other_.line));
  ASSERT_OK(db_->remove("Ann"));
  // Deletes the row through a separate connection, so the account code gets no chance to remove
  // Bob's keys. The connection is a temporary that closes at the end of this statement, before the
  // accounts are added again.
  ASSERT_TRUE(testing::OtherConnection(path_).exec("DELETE FROM accounts WHERE name = 'Bob'"));
  // The names come back in another letter case, which still makes them the same names as before.
  for (const char* name : {"ANN", "bob"}) {
    SCOPED_TRACE(name);
    ASSERT_OK(db_->add_hashed(name, {}, kHash));
    EXPECT_TRUE(keys_of(name).empty());
  }
}

}  // namespace
}  // namespace qorzl::host
