// The account names in the tools: `qorzl check` reports look-alike names and names against
// the rules that an older database holds and never changes them; `qorzl user add` refuses a
// look-alike and keeps a decomposed name composed; `qorzl user list` shows names escaped.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/accounts.h"
#include "host/visible.h"
#include "tests/tools/tools_test.h"
#include "tools/users.h"

namespace qorzl::test {
namespace {

const std::string kCyrillicU = "S\xd1\x83sop";    // Sуsop
const std::string kZeroWidth = "Sy\xe2\x80\x8bsop";  // Sy<ZWSP>sop

std::vector<std::string> account_names(const std::filesystem::path& dir) {
  std::unique_ptr<host::AccountDb> db;
  std::vector<host::AccountInfo> all;
  Status s = host::AccountDb::open(dir / std::string(host::kAccountsFile), {}, &db);
  if (s.ok()) s = db->list(&all);
  EXPECT_TRUE(s.ok()) << s.message();
  std::vector<std::string> out;
  for (const host::AccountInfo& a : all) out.push_back(a.name);
  return out;
}

// An account written past the rules, as an older qorzl or an operator with sqlite3 made one.
void put_account(const std::filesystem::path& dir, const std::string& name) {
  sql(dir / std::string(host::kAccountsFile),
      "INSERT INTO accounts (name, hash, created) VALUES ('" + name + "', '$argon2id$x', 1)");
}

TEST(CheckNames, LookAlikesAndNamesAgainstTheRulesAreReportedAndKept) {
  TempDir dir;  // with the first sysop, "Sysop"
  put_account(dir.path(), kCyrillicU);
  put_account(dir.path(), kZeroWidth);
  put_account(dir.path(), "Ann");
  const std::vector<std::string> before = account_names(dir.path());
  for (bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "repair" : "check");
    Checked c = check(dir.path(), repair);
    ASSERT_OK(c.status);
    EXPECT_EQ(c.counts.findings, 2) << c.report;
    // The skeleton drops the zero-width space: all three look alike. Listed by name.
    EXPECT_EQ(lines_with(c.report, "accounts.db: the names \"Sysop\", \"Sy\\u{200B}sop\" (U+200B) "
                                   "and \"S\xd1\x83sop\" (U+0443) look alike"),
              1)
        << c.report;
    EXPECT_EQ(lines_with(c.report, "\"Sy\\u{200B}sop\": a name may not hold U+200B ZERO WIDTH "
                                   "SPACE"),
              1)
        << c.report;
    EXPECT_EQ(lines_with(c.report, "Ann"), 0) << c.report;
    std::istringstream lines(c.report);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(host::visible(line), line) << "shows no control or format character as it is";
    }
    EXPECT_EQ(account_names(dir.path()), before);
  }
}

TEST(CheckNames, ADirectoryWithoutLookAlikesHasNoFindingOfThem) {
  TempDir dir;
  put_account(dir.path(), "Ann");
  put_account(dir.path(), "Anne");
  Checked c = check(dir.path(), false);
  ASSERT_OK(c.status);
  EXPECT_EQ(c.counts.findings, 0) << c.report;
}

TEST(UserAdd, RefusesALookAlikeAndKeepsADecomposedNameComposed) {
  TempDir dir;
  std::ostringstream out;
  Status s = tools::user_add(dir.path(), kCyrillicU, {}, "a long password", out);
  EXPECT_EQ(s.code(), Status::Code::exists) << s.ToString();
  EXPECT_NE(s.message().find("looks like \"Sysop\""), std::string::npos) << s.message();
  s = tools::user_add(dir.path(), kZeroWidth, {}, "a long password", out);
  EXPECT_EQ(s.code(), Status::Code::invalid) << s.ToString();
  EXPECT_EQ(account_names(dir.path()), std::vector<std::string>{"Sysop"});

  ASSERT_OK(tools::user_add(dir.path(), "E\xcc\x81mile", {}, "a long password", out));
  EXPECT_EQ(out.str(), "added \xc3\x89mile with keys - (the name in composed form, Unicode NFC)\n");
  EXPECT_EQ(account_names(dir.path()), (std::vector<std::string>{"Sysop", "\xc3\x89mile"}));
}

// An older name behind a right-to-left override cannot turn the operator's listing around.
TEST(UserList, ShowsANameHoldingABidiControlEscaped) {
  TempDir dir;
  put_account(dir.path(), "\xe2\x80\xaeposyS");
  std::ostringstream out;
  ASSERT_OK(tools::user_list(dir.path(), out));
  EXPECT_NE(out.str().find("\\u{202E}posyS"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("\xe2\x80\xae"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace qorzl::test
