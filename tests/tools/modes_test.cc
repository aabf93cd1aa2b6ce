// File modes: a data directory and everything in it are 0700 and 0600 whatever the umask: as
// init makes them, as SQLite's side files follow the databases while a host and the account
// database write, and as a backup copies them, into a new folder or an empty one open to all.
#include <sys/stat.h>

#include "host/accounts.h"
#include "tests/kit/driver.h"
#include "tests/tools/tools_test.h"

namespace qorzl::test {
namespace {

namespace fs = std::filesystem;

// The process's umask for the length of a test.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// dir and everything below it that is not a folder of mode 0700 or a file of mode 0600, as
// "name 0644"; and how many it looked at.
std::vector<std::string> loose(const fs::path& dir, int* looked = nullptr) {
  std::vector<std::string> out;
  auto check = [&](const fs::path& p, unsigned want) {
    const unsigned m = mode_of(p);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", m);
    if (m != want) out.push_back(p.lexically_relative(dir.parent_path()).string() + " " + buf);
  };
  check(dir, 0700);
  int n = 1;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    check(e.path(), e.is_directory() ? 0700 : 0600);
    ++n;
  }
  if (looked) *looked = n;
  return out;
}

const std::string kDataFiles[] = {"qorzlcat.dat", "qorzlrec.dat", "qorzladd.dat"};

class ModesUnderUmask : public ::testing::TestWithParam<mode_t> {};

TEST_P(ModesUnderUmask, InitAndTheWritersLeaveEverythingPrivate) {
  Umask mask(GetParam());
  TempDir root(false);
  const fs::path dir = root / "data";  // made by init
  ASSERT_OK(tools::init_directory(dir, {}));
  EXPECT_EQ(loose(dir), std::vector<std::string>{});

  // The account database while it is open and written: its WAL and shared memory.
  std::unique_ptr<host::AccountDb> accounts;
  ASSERT_OK(host::AccountDb::open(dir / host::kAccountsFile, {}, &accounts));
  ASSERT_OK(accounts->add("Ann", {"DIRECTORY"}, "a long enough password"));
  // A host at work on a directory of its own: the data files' side files, the compiled
  // messages, the lock and the running marker.
  Directory d;
  Person& op = d.user("Op", {"DIRECTORY", "DIROP"});
  op.enter();
  for (const char* line : {"a", "secret", "sysop", "sysop", "sysop", "ann", "yes", "yes"}) op.type(line);
  ASSERT_EQ(d.categories().size(), 1u);
  for (const fs::path& p : {dir, d.path()}) {
    int looked = 0;
    EXPECT_EQ(loose(p, &looked), std::vector<std::string>{});
    EXPECT_GE(looked, 12) << p;
  }
  EXPECT_TRUE(fs::exists(dir / "accounts.db-wal"));
  for (const std::string& f : kDataFiles) {
    EXPECT_TRUE(fs::exists(d.path() / (f + "-wal"))) << f;
    EXPECT_TRUE(fs::exists(d.path() / (f + "-shm"))) << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Each, ModesUnderUmask, ::testing::Values(0000, 0022, 0277),
                         [](const auto& info) {
                           char buf[8];
                           std::snprintf(buf, sizeof buf, "%04o", info.param);
                           return std::string("umask_") + buf;
                         });

TEST(Modes, InitTakesAnEmptyFolderOpenToAll) {
  Umask mask(0);
  TempDir root(false);
  const fs::path dir = root / "open";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  ASSERT_OK(tools::init_directory(dir, {}));
  EXPECT_EQ(loose(dir), std::vector<std::string>{});
}

// From a directory whose files an older qorzl left open to be read.
TEST(Modes, ABackupIsPrivateIntoANewFolderOrAnEmptyOneOpenToAll) {
  Umask mask(0);
  Directory d;
  d.put_category("Doctors", "DIRECTORY", "DIRECTORY", "EDIT", "Bob", 1);
  for (const std::string& f : kDataFiles) ::chmod((d.path() / f).c_str(), 0644);
  ::chmod((d.path() / "qorzl.conf").c_str(), 0644);
  ::chmod(d.path().c_str(), 0755);

  TempDir out(false);
  const fs::path empty = out / "empty";
  fs::create_directory(empty);
  ::chmod(empty.c_str(), 0777);
  for (const fs::path& dest : {out / "new", empty}) {
    std::ostringstream report;
    ASSERT_OK(tools::backup_directory(d.path(), dest, report));
    int looked = 0;
    EXPECT_EQ(loose(dest, &looked), std::vector<std::string>{}) << dest;
    EXPECT_GE(looked, 10) << dest;
  }
}

}  // namespace
}  // namespace qorzl::test
