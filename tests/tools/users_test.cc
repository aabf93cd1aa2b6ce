// The account commands with the directory: a key typed in the add dialogue and the same key
// given to an account meet in the host's key test, the listing of the keys the categories
// use, the commands that would leave no account holding SYSOP, the terminal settings and the
// account list.
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/accounts.h"
#include "tests/kit/driver.h"
#include "tests/tools/tools_test.h"
#include "tools/users.h"

namespace qorzl::test {
namespace {

// The account as a login reads it.
host::LoginRecord login_record(const std::filesystem::path& dir, const std::string& name) {
  std::unique_ptr<host::AccountDb> db;
  host::LoginRecord r;
  Status s = host::AccountDb::open(dir / std::string(host::kAccountsFile), {}, &db);
  if (s.ok()) s = db->lookup(name, &r);
  EXPECT_TRUE(s.ok()) << s.message();
  return r;
}

std::vector<std::string> login_keys(const std::filesystem::path& dir, const std::string& name) {
  return login_record(dir, name).keys;
}

// The settings as a login reads them, by their words.
std::string login_settings(const std::filesystem::path& dir, const std::string& name) {
  return host::describe(login_record(dir, name).preferences);
}

// Adds an account through the account command, then gives it keys as `user keys` does.
Status add_account(const std::filesystem::path& dir, const std::string& name,
                   const std::vector<std::string>& keys) {
  std::ostringstream out;
  Status s = tools::user_add(dir, name, {"directory"}, "a long password", out);
  if (s.ok()) s = tools::user_keys(dir, name, {.add = keys}, out);
  return s;
}

struct TypedKey {
  const char* what;
  std::string line;    // typed at the three key prompts of the add dialogue
  bool same_line_ok;   // whether the account command takes the same text as it stands
};

// Each row: an operator adds a category typing the line for all three keys; an account given
// the key the category holds sees it, enters it and may change its entries; an account given
// the typed text (where the command takes it) holds the same key.
TEST(TypedKeys, TheAccountHoldsWhatTheDialogueStores) {
  const std::vector<TypedKey> rows = {
      {"inner space", "public key", true},
      {"lower and upper case", "Mixed Case key", true},
      {"UTF-8", "cl\xc3\xa9 \xc3\xa4", true},
      {"edge spaces trimmed", "  spaced key  ", false},
      {"cut at 15 bytes", "abcdefghijklmnopq", false},
      {"cut leaves a trailing space", "abcdefghijklmn xyz", false},
      {"cut drops a character across 15", "abcdefghijklm\xe2\x82\xac", false},
  };
  Directory d;
  ASSERT_OK(host::create_accounts_with_sysop(d.path()));  // the driver makes none
  Person& op = d.user("Op", {"DIRECTORY", "DIROP"});
  op.enter();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string cat = "Cat " + std::to_string(i + 1);
    for (const std::string& line : {std::string("a"), cat, rows[i].line, rows[i].line,
                                    rows[i].line, std::string("Mod"), std::string("no"),
                                    std::string("yes")}) {
      op.type(line);
    }
    ASSERT_EQ(op.take_numbers().back(), 11) << rows[i].what;  // back at the top prompt
  }
  const std::vector<catnfo> cats = d.categories();
  ASSERT_EQ(cats.size(), rows.size());

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TypedKey& row = rows[i];
    SCOPED_TRACE(row.what);
    const std::string cat = "Cat " + std::to_string(i + 1);
    const std::string stored = cats[i].key2see;
    EXPECT_EQ(str(cats[i].catnam), cat);
    EXPECT_EQ(stored, host::typed_key(row.line));

    const std::string name = "User" + std::to_string(i + 1);
    ASSERT_OK(add_account(d.path(), name, {stored}));
    std::vector<std::string> keys = login_keys(d.path(), name);
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_NE(std::find(keys.begin(), keys.end(), stored), keys.end());

    std::vector<std::string> same;
    Status s = host::normalise_keys({row.line}, &same);
    EXPECT_EQ(s.ok(), row.same_line_ok) << s.message();
    if (s.ok()) {
      EXPECT_EQ(same, std::vector<std::string>{stored});
    }

    Person& p = d.user(name, keys);
    p.enter();
    p.take();
    p.type("l");
    d.run();
    EXPECT_EQ(p.take(), (std::vector<Shown>{{14, {}}, {15, {"1", cat, "Mod"}}, {16, {}}, {10, {}}}));
    p.type("s");
    p.type(cat);
    d.run();
    EXPECT_EQ(p.take(), (std::vector<Shown>{{39, {}}, {40, {cat, "Mod"}}, {43, {}}, {42, {}}}));
  }
}

TEST(TypedKeys, ACloseKeyIsNotTheKey) {
  Directory d;
  d.put_category("Open House", "PUBLIC KEY", "PUBLIC KEY", "PUBLIC KEY", "Mod", 0);
  for (const char* key : {"PUBLIC", "PUBLICKEY", "PUBLIC  KEY", "PUBLIC-KEY"}) {
    SCOPED_TRACE(key);
    Person& p = d.user(key, {"DIRECTORY", key});
    p.enter();
    p.take();
    p.type("l");
    d.run();
    EXPECT_EQ(p.take_numbers(), (std::vector<int>{13, 10}));
  }
}

// A directory with a running host, categories using keys for different things, and Ann.
class ListUsed : public ::testing::Test {
 protected:
  ListUsed() {
    d.put_category("Doctors", "DIRECTORY", "DIRECTORY", "DIROP", "Mod", 0);
    d.put_category("Open House", "PUBLIC KEY", "PUBLIC KEY", "PUBLIC KEY", "Mod", 0);
    d.put_category("Secret", "", "SECRET", "DIROP", "Mod", 0);
    d.put_category("Mixed", "directory", "Public Key", "secret", "Mod", 0);  // older records
    Status s = host::create_accounts_with_sysop(d.path());  // the driver makes none
    if (s.ok()) s = add_account(d.path(), "Ann", {"public key"});
    EXPECT_TRUE(s.ok()) << s.message();
  }

  std::string keys(const std::string& name, tools::KeysRequest request, Status* status = nullptr) {
    std::ostringstream out;
    request.list_used = true;
    Status s = tools::user_keys(d.path(), name, request, out);
    if (status) {
      *status = s;
    } else {
      EXPECT_TRUE(s.ok()) << s.message();
    }
    return out.str();
  }

  Directory d;
};

// Keys typed "équipe" and "ÉQUIPE" are stored as "éQUIPE" and "ÉQUIPE" (the module upper-cases
// ASCII letters only), and one account key holds both: they are listed as one key.
TEST_F(ListUsed, KeysEqualBeyondAsciiAreOneKey) {
  d.put_category("Team A", "\xC3\xA9QUIPE", "DIRECTORY", "DIROP", "Mod", 0);
  d.put_category("Team B", "\xC3\x89QUIPE", "DIRECTORY", "DIROP", "Mod", 0);
  const std::string out = keys("ann", {});
  const std::string key = "\xC3\xA9QUIPE" + std::string(14, ' ');  // six characters wide
  EXPECT_NE(out.find(key + "no    see               Team A\n" + key +
                     "no    see               Team B\n"),
            std::string::npos)
      << out;
}

TEST_F(ListUsed, OneLinePerKeyAndCategoryWithWhatItIsFor) {
  EXPECT_EQ(keys("ann", {}),
            "Ann holds DIRECTORY,\"PUBLIC KEY\"\n"
            "KEY                 HELD  FOR               CATEGORY\n"
            "\"\"                  no    see               Secret\n"
            "DIRECTORY           yes   see, use          Doctors\n"
            "DIRECTORY           yes   see               Mixed\n"
            "DIROP               no    modify            Doctors\n"
            "DIROP               no    modify            Secret\n"
            "\"PUBLIC KEY\"        yes   use               Mixed\n"
            "\"PUBLIC KEY\"        yes   see, use, modify  Open House\n"
            "SECRET              no    modify            Mixed\n"
            "SECRET              no    use               Secret\n");
}

TEST_F(ListUsed, ListsAfterTheChangeAndSysopHoldsEveryKey) {
  std::string out = keys("Ann", {.add = {"secret"}, .remove = {"directory"}});
  EXPECT_NE(out.find("Ann holds \"PUBLIC KEY\",SECRET (from the next command, when logged in)\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("DIRECTORY           no    see, use          Doctors\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("SECRET              yes   use               Secret\n"), std::string::npos)
      << out;

  out = keys("sysop", {});
  EXPECT_EQ(out.find(" no "), std::string::npos) << out;
  EXPECT_NE(out.find("\"\"                  yes   see               Secret\n"), std::string::npos)
      << out;
}

TEST_F(ListUsed, ARefusedChangeListsNothingAndChangesNothing) {
  Status s;
  std::string out = keys("Ann", {.add = {" spaced"}}, &s);
  EXPECT_EQ(s.code(), Status::Code::invalid);
  EXPECT_EQ(out, "");
  out = keys("Nobody", {}, &s);
  EXPECT_EQ(s.code(), Status::Code::not_found);
  EXPECT_EQ(login_keys(d.path(), "Ann"), (std::vector<std::string>{"DIRECTORY", "PUBLIC KEY"}));
}

TEST(ListUsedFiles, AnUnreadableDirectoryChangesNoKeys) {
  TempDir dir;
  ASSERT_OK(add_account(dir.path(), "Ann", {}));
  std::filesystem::remove(dir / "qorzlcat.dat");
  std::ostringstream out;
  Status s = tools::user_keys(dir.path(), "Ann", {.add = {"secret"}, .list_used = true}, out);
  EXPECT_EQ(s.code(), Status::Code::not_found) << s.message();
  EXPECT_NE(s.message().find("qorzlcat.dat"), std::string::npos) << s.message();
  EXPECT_EQ(login_keys(dir.path(), "Ann"), std::vector<std::string>{"DIRECTORY"});
}

TEST(ListUsedFiles, NoCategoriesSaysSo) {
  TempDir dir;
  std::ostringstream out;
  ASSERT_OK(tools::user_keys(dir.path(), "Sysop", {.list_used = true}, out));
  EXPECT_EQ(out.str(), "Sysop holds SYSOP\nno category uses a key: there are no categories\n");
}

struct SysopCase {
  const char* what;
  std::vector<std::string> ann;  // the keys of a second account, Ann; none: no Ann
  bool remove;                   // user remove Sysop, or user keys Sysop --remove SYSOP
  bool force;
  bool refused;
};

// The first sysop of a new directory is the only holder of SYSOP.
TEST(SysopGuard, RemoveAndKeysRemoveRefuseTheLastHolderUnlessForced) {
  const std::vector<SysopCase> cases = {
      {"remove the only holder", {}, true, false, true},
      {"take SYSOP from the only holder", {}, false, false, true},
      {"remove the only holder, forced", {}, true, true, false},
      {"take SYSOP from the only holder, forced", {}, false, true, false},
      {"remove beside an account without SYSOP", {"dirop"}, true, false, true},
      {"remove beside another holder", {"sysop"}, true, false, false},
      {"take SYSOP beside another holder", {"sysop"}, false, false, false},
  };
  for (const SysopCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (!c.ann.empty()) {
      ASSERT_OK(add_account(dir.path(), "Ann", c.ann));
    }
    std::ostringstream out;
    Status s = c.remove ? tools::user_remove(dir.path(), "sysop", c.force, out)
                        : tools::user_keys(dir.path(), "sysop",
                                           {.remove = {"sysop"}, .force = c.force}, out);
    if (c.refused) {
      EXPECT_EQ(s.code(), Status::Code::invalid);
      EXPECT_NE(s.message().find("--force overrides"), std::string::npos) << s.message();
      EXPECT_EQ(s.message().find('\n'), std::string::npos) << s.message();
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(login_keys(dir.path(), "Sysop"), std::vector<std::string>{"SYSOP"});
    } else {
      EXPECT_TRUE(s.ok()) << s.message();
      if (!c.remove) {
        EXPECT_TRUE(login_keys(dir.path(), "Sysop").empty());
      }
    }
  }
}

// Each step runs on the account as the steps before left it; a refused step prints nothing and
// changes nothing, even where some of its words are good.
TEST(UserSet, ChangesWhatIsGivenAndPrintsTheSettingsInOneLine) {
  TempDir dir;  // its one account: Sysop
  struct Step {
    std::string name;
    tools::SettingsRequest request;
    Status::Code code;
    std::string out;
    std::string after;  // Sysop's settings as his next login reads them
  };
  const std::string defaults = "charset auto, colour auto, paging on";
  const std::string cp437 = "charset cp437, colour off, paging off";
  const std::string utf8 = "charset utf8, colour on, paging on";
  const Step steps[] = {
      {"sysop", {}, Status::Code::ok, "Sysop: " + defaults + "\n", defaults},
      {"sysop", {.charset = "cp437"}, Status::Code::ok,
       "sysop: charset cp437, colour auto, paging on (from the next login)\n",
       "charset cp437, colour auto, paging on"},
      {"SYSOP", {.colour = "OFF", .paging = "off"}, Status::Code::ok,
       "SYSOP: " + cp437 + " (from the next login)\n", cp437},
      {"Sysop", {.charset = "utf8", .paging = "maybe"}, Status::Code::invalid, "", cp437},
      {"Sysop", {.colour = ""}, Status::Code::invalid, "", cp437},
      {"Nobody", {.paging = "on"}, Status::Code::not_found, "", cp437},
      {"Nobody", {}, Status::Code::not_found, "", cp437},
      {"Nobody", {.charset = "latin1"}, Status::Code::invalid, "", cp437},  // words first
      {"sysop", {.charset = "UTF-8", .colour = "on", .paging = "on"}, Status::Code::ok,
       "sysop: " + utf8 + " (from the next login)\n", utf8},
      {"Sysop", {}, Status::Code::ok, "Sysop: " + utf8 + "\n", utf8},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name + " " + step.request.charset.value_or("-") + " " +
                 step.request.colour.value_or("-") + " " + step.request.paging.value_or("-"));
    std::ostringstream out;
    Status s = tools::user_set(dir.path(), step.name, step.request, out);
    EXPECT_EQ(s.code(), step.code) << s.message();
    EXPECT_EQ(out.str(), step.out);
    if (!s.ok()) {
      EXPECT_NE(s.message(), "");
      EXPECT_EQ(s.message().find('\n'), std::string::npos) << s.message();
    }
    EXPECT_EQ(login_settings(dir.path(), "Sysop"), step.after);
  }
}

// The account list: one heading, a line per account with its settings at the end, the columns
// counted in characters, and a long key list whole on its line.
TEST(UserList, ShowsEveryAccountWithItsSettings) {
  TempDir dir;
  ASSERT_OK(add_account(dir.path(), "Zo\xc3\xab \xc3\x85" "berg", {}));
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("KEY NUMBER " + std::to_string(i));
  ASSERT_OK(add_account(dir.path(), "Bob", many));
  std::ostringstream ignored;
  ASSERT_OK(tools::user_set(dir.path(), "Bob", {.charset = "cp437", .paging = "off"}, ignored));
  std::ostringstream out;
  ASSERT_OK(tools::user_list(dir.path(), out));

  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << out.str();
  EXPECT_EQ(lines[0],
            "NAME                            KEYS                            CREATED           "
            "LAST LOGIN        CHARSET  COLOUR  PAGING");
  EXPECT_TRUE(lines[1].starts_with("Bob                             DIRECTORY,\"KEY NUMBER 0\","))
      << lines[1];
  EXPECT_NE(lines[1].find(",\"KEY NUMBER 39\",\"KEY NUMBER 4\","), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(",\"KEY NUMBER 9\" 20"), std::string::npos) << lines[1];  // then created
  EXPECT_TRUE(lines[1].ends_with("  never             cp437    auto    off")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("Sysop                           SYSOP                    "))
      << lines[2];
  EXPECT_TRUE(lines[2].ends_with("  never             auto     auto    on")) << lines[2];
  // Two letters of two bytes in the name, and every column where the heading has it.
  EXPECT_EQ(lines[3].size(), lines[2].size() + 2) << lines[3];
  EXPECT_EQ(lines[3].find("DIRECTORY"), 32u + 2) << lines[3];
}

}  // namespace
}  // namespace qorzl::test
