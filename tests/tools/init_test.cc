// qorzl init: the host's texts are written beside the module's messages, and an existing
// host.msg is never overwritten.
#include <gtest/gtest.h>

#include "host/host_texts.h"
#include "tests/tools/tools_test.h"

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

}  // namespace
}  // namespace qorzl::test
