// The ssh host key's loader: a key init made loads; a missing, unreadable, unprotected or
// wrong file is refused with a line naming it and, where the operator can mend it, how.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/tools/tools_test.h"
#include "tools/host_key.h"

namespace qorzl::test {
namespace {

// Each test starts from a key pair that SetUp makes in a temporary folder, then makes or loads a
// key after something about those files has changed. The loading tests alter the mode or the
// contents and compare the status code, the message and the SshKey handed back. The mode bits are
// real ones on disk, so the user running the tests matters too.
class HostKey : public ::testing::Test {
 protected:
  // A fatal assertion needs a function returning void, so this is not a constructor; when it
  // fails, the test body does not run.
  void SetUp() override {
    std::string f;
    ASSERT_OK(tools::make_host_key(key_, &f));
  }
  // Declared before key_, whose initializer reads it.
  TempDir dir_{false};
  const std::filesystem::path key_ = dir_ / "ssh_host_ed25519_key";
};

TEST_F(HostKey, MakeRefusesAnExistingKeyAndLeavesIt) {
  const std::string before = slurp(key_);
  std::string f;
  Status s = tools::make_host_key(key_, &f);
  EXPECT_EQ(s.code(), Status::Code::exists) << s.message();
  EXPECT_EQ(slurp(key_), before);
  std::filesystem::remove(key_);  // the public key alone blocks a new pair too
  EXPECT_EQ(tools::make_host_key(key_, &f).code(), Status::Code::exists);
  EXPECT_FALSE(std::filesystem::exists(key_));
}

TEST_F(HostKey, BadFilesAreRefusedNamingThePath) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> spoil;
    Status::Code code;
    const char* needle;  // in the message beside the path
  };
  const std::string pub = slurp(key_.string() + ".pub");
  const Case cases[] = {
      {"missing", [](const auto& p) { std::filesystem::remove(p); }, Status::Code::not_found,
       "qorzl init"},
      {"a folder",
       [](const auto& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       Status::Code::io_error, "cannot be read"},
      {"readable by the group", [](const auto& p) { chmod(p.c_str(), 0640); },
       Status::Code::invalid, "chmod 600 "},
      {"writable by others", [](const auto& p) { chmod(p.c_str(), 0602); },
       Status::Code::invalid, "chmod 600 "},
      {"the public key", [&pub](const auto& p) { spit(p, pub); }, Status::Code::invalid,
       "not an ssh private key"},
      {"empty", [](const auto& p) { spit(p, ""); }, Status::Code::invalid,
       "not an ssh private key"},
      {"cut short",
       [](const auto& p) {
         const std::string text = slurp(p);
         spit(p, text.substr(0, text.size() / 2));
       },
       Status::Code::invalid, "not an ssh private key"},
  };
  for (const Case& c : cases) {
    // A fresh folder and copy for each case keep one case's damage, such as the directory left at
    // the path, out of the next.
    TempDir d(false);
    const auto path = d / "key";
    std::filesystem::copy_file(key_, path);
    // Whatever mode the copy got, it starts out private, so only spoil decides the refusal.
    chmod(path.c_str(), 0600);
    c.spoil(path);
    tools::SshKey out;
    Status s = tools::load_host_key(path, &out);
    EXPECT_EQ(s.code(), c.code) << c.what << ": " << s.message();
    // rfind from position 0 can match only at the start, so the path must open the message.
    EXPECT_EQ(s.message().rfind(path.string() + ": ", 0), 0u) << c.what << ": " << s.message();
    EXPECT_NE(s.message().find(c.needle), std::string::npos) << c.what << ": " << s.message();
    EXPECT_FALSE(out) << c.what;
  }
}

TEST_F(HostKey, AnUnreadableFileNamesThePath) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  // Mode 0 grants the group and others nothing, so the reading fails with io_error, where a mode
  // too open gives invalid.
  chmod(key_.c_str(), 0);
  tools::SshKey out;
  Status s = tools::load_host_key(key_, &out);
  EXPECT_EQ(s.code(), Status::Code::io_error) << s.message();
  EXPECT_EQ(s.message().rfind(key_.string() + ": ", 0), 0u) << s.message();
}

// One key is loaded under two modes, so only the mode decides: 0644 is refused, while 0400 passes
// although it is not 0600.
TEST_F(HostKey, TheModeAdviceNamesTheModeAndTheFix) {
  chmod(key_.c_str(), 0644);
  tools::SshKey out;
  Status s = tools::load_host_key(key_, &out);
  EXPECT_NE(s.message().find("0644"), std::string::npos) << s.message();
  EXPECT_NE(s.message().find("chmod 600 " + key_.string()), std::string::npos) << s.message();
  chmod(key_.c_str(), 0400);  // read-only for its owner is as private
  EXPECT_OK(tools::load_host_key(key_, &out));
  EXPECT_TRUE(out);
}

}  // namespace
}  // namespace qorzl::test
