// qorzl init: the host's texts are written beside the module's messages, an existing
// host.msg is never overwritten, the ssh host key pair is private from its first instant, and
// a failure leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "host/host_texts.h"
#include "tests/tools/tools_test.h"
#include "tools/host_key.h"

namespace qorzl::test {
namespace {

TEST(Init, WritesTheHostTextsTheHostThenReads) {
  TempDir d;
  EXPECT_EQ(slurp(d / "host.msg"), host::default_host_source());
  host::HostTexts texts;
  ASSERT_OK(host::HostTexts::load(d.path(), &texts));
  EXPECT_EQ(texts.origin(), (d / "host.msg").string());
  EXPECT_EQ(texts.text(host::HostText::password_prompt, false), "Password: ");
}

TEST(Init, RefusesADirectoryWithHostTextsAndLeavesThem) {
  TempDir d(false);
  spit(d / "host.msg", "# the operator's own texts\n");
  Status s = tools::init_directory(d.path(), {});
  EXPECT_EQ(s.code(), Status::Code::exists) << s.message();
  EXPECT_NE(s.message().find("host.msg"), std::string::npos) << s.message();
  EXPECT_EQ(slurp(d / "host.msg"), "# the operator's own texts\n");
  EXPECT_FALSE(std::filesystem::exists(d / "qorzl.msg"));
}

TEST(Init, MakesAPrivateHostKeyAndTellsItsFingerprint) {
  TempDir d(false);
  tools::InitResult made;
  ASSERT_OK(tools::init_directory(d.path(), {}, &made));
  const auto key = d / "ssh_host_ed25519_key";
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((d / "ssh_host_ed25519_key.pub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(d / "ssh_host_ed25519_key.pub").rfind("ssh-ed25519 AAAA", 0), 0u);

  tools::SshKey loaded;
  ASSERT_OK(tools::load_host_key(key, &loaded));
  EXPECT_EQ(ssh_key_type(loaded.get()), SSH_KEYTYPE_ED25519);
  std::string f;
  ASSERT_OK(tools::host_key_fingerprint(loaded.get(), &f));
  EXPECT_EQ(made.host_key_fingerprint, f);
  EXPECT_EQ(f.rfind("SHA256:", 0), 0u) << f;

  TempDir other(false);  // every directory gets its own key
  tools::InitResult again;
  ASSERT_OK(tools::init_directory(other.path(), {}, &again));
  EXPECT_NE(again.host_key_fingerprint, made.host_key_fingerprint);
}

TEST(Init, AFailureLateOnRemovesEverythingItMade) {
  TempDir d(false);
  // A dangling link where the public key goes: the check beforehand does not see it, and the
  // key's writer refuses to follow it, after the data files and the private key are made.
  std::filesystem::create_symlink(d / "nowhere", d / "ssh_host_ed25519_key.pub");
  Status s = tools::init_directory(d.path(), {});
  EXPECT_EQ(s.code(), Status::Code::exists) << s.message();
  EXPECT_NE(s.message().find("ssh_host_ed25519_key.pub"), std::string::npos) << s.message();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(d.path())) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"ssh_host_ed25519_key.pub"});
  EXPECT_FALSE(std::filesystem::exists(d / "nowhere"));
}

}  // namespace
}  // namespace qorzl::test
