// `qorzl user sshkey`: a file of keys added whole or not at all, refusals naming the file and
// the line, removal by fingerprint and the listing, each line as ssh-keygen's fingerprint.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/accounts.h"
#include "tests/accounts/keygen.h"
#include "tests/tools/tools_test.h"
#include "tools/users.h"

namespace qorzl::test {
namespace {

// Each test starts with Ann's account in a fresh data directory and two key pairs on disk, neither
// yet given to her, so a test adds any key it expects her to hold.
class SshKeyCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ostringstream ignored;
    ASSERT_OK(tools::user_add(dir_.path(), "Ann", {}, "a long password", ignored));
    ed_ = testing::make_key(keys_.path(), "ed", "ed25519", 0, "ann@laptop");
    ec_ = testing::make_key(keys_.path(), "ec", "ecdsa", 256, "ann@phone");
  }

  // The command's output; a failure fails the test and gives its message.
  std::string sshkey(const tools::SshKeyRequest& request, Status* status = nullptr) {
    // The account was added as "Ann" but is asked for as "ann", so lookup must ignore case;
    // messages give the name as typed here, hence "from ann" in the expected texts.
    std::ostringstream out;
    Status s = tools::user_sshkey(dir_.path(), "ann", request, out);
    // With status given, a refusal is the caller's to check and fails nothing here.
    if (status) {
      *status = s;
    } else {
      EXPECT_OK(s);
    }
    return s.ok() ? out.str() : s.message();
  }

  std::string file_of(const std::string& name, const std::string& text) {
    spit(keys_ / name, text);
    return (keys_ / name).string();
  }

  TempDir dir_;
  // Not made a data directory, so the key files stay apart from the one under test.
  TempDir keys_{false};
  testing::MadeKey ed_, ec_;
};

TEST_F(SshKeyCommand, AddsAFileOfKeysListsAndRemoves) {
  const std::string file =
      file_of("authorized_keys", "# Ann's keys\n\n" + ed_.line + "\n" + ec_.line + "\n");
  const std::string lines = ed_.fingerprint + " ssh-ed25519 ann@laptop\n" + ec_.fingerprint +
                            " ecdsa-sha2-nistp256 ann@phone\n";
  EXPECT_EQ(sshkey({.add_file = file}), lines);
  EXPECT_EQ(sshkey({.list = true}), lines);
  EXPECT_EQ(sshkey({.remove = ed_.fingerprint}), "removed " + ed_.fingerprint + " from ann\n");
  EXPECT_EQ(sshkey({.list = true}), ec_.fingerprint + " ecdsa-sha2-nistp256 ann@phone\n");
  // A .pub file as ssh-keygen wrote it.
  EXPECT_EQ(sshkey({.add_file = ed_.pub.string()}), ed_.fingerprint + " ssh-ed25519 ann@laptop\n");
}

TEST_F(SshKeyCommand, ABadFileAddsNothingAndNamesTheLine) {
  const testing::MadeKey weak = testing::make_key(keys_.path(), "weak", "rsa", 1024);
  // Held before the rows run: it gives "held already" its clash, and the listing after each row
  // must still show this key alone.
  sshkey({.add_file = file_of("held", ec_.line + "\n")});
  const struct {
    const char* what;
    std::string text;
    std::string message;  // how the message begins after the file's name
  } rows[] = {
      {"weak RSA key", ed_.line + "\n# note\n" + weak.line + "\n",
       " line 3: an RSA key of 1024 bits is too weak"},
      {"not a key", ed_.line + "\nhello world\n", " line 2: \"hello\" is not a key type"},
      {"held already", ed_.line + "\n" + ec_.line + "\n",
       " line 2: ann holds the key " + ec_.fingerprint + " already"},
      {"given twice", ed_.line + "\n\n" + ed_.line + " again\n", " line 3: the same key as line 1"},
      {"no key", "# nothing yet\n\n", ": holds no public key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string file = file_of("keys", row.text);
    Status s;
    const std::string message = sshkey({.add_file = file}, &s);
    EXPECT_TRUE(message.starts_with(file + row.message)) << message;
    EXPECT_EQ(s.code(), Status::Code::invalid);
    EXPECT_EQ(sshkey({.list = true}), ec_.fingerprint + " ecdsa-sha2-nistp256 ann@phone\n");
  }
}

TEST_F(SshKeyCommand, OtherRefusals) {
  // "two asked" removes a key Ann does not hold, yet must end as invalid, not not_found: the shape
  // of the request decides before her keys do.
  const struct {
    const char* what;
    tools::SshKeyRequest request;
    Status::Code code;
    std::string needle;
  } rows[] = {
      {"nothing asked", {}, Status::Code::invalid, "give one of"},
      {"two asked", {.remove = ed_.fingerprint, .list = true}, Status::Code::invalid,
       "give one of"},
      {"missing file", {.add_file = (keys_ / "none").string()}, Status::Code::io_error,
       "none: cannot be read"},
      {"key not held", {.remove = ed_.fingerprint}, Status::Code::not_found,
       ed_.fingerprint},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Status s;
    const std::string message = sshkey(row.request, &s);
    EXPECT_EQ(s.code(), row.code) << message;
    EXPECT_NE(message.find(row.needle), std::string::npos) << message;
  }
  // Calls the command directly because sshkey() has "ann" built in.
  std::ostringstream out;
  EXPECT_EQ(tools::user_sshkey(dir_.path(), "Nobody", {.list = true}, out).code(),
            Status::Code::not_found);
}

}  // namespace
}  // namespace qorzl::test
