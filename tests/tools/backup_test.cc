// The online backup: a copy taken while another process writes opens and checks clean, the
// copy keeps its files' modes, a host starts on it, and a destination in use is refused.
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "frame/routines.h"
#include "host/dirlock.h"
#include "host/host.h"
#include "tests/kit/driver.h"
#include "tests/tools/tools_test.h"
#include "tools/host_key.h"

namespace qorzl::test {
namespace {

using tools::DataFile;

// Runs the backup on directories in use and inspects the copy it leaves. In the first test a
// forked child commits records while the parent backs the directory up; one pipe tells the parent
// that enough rounds are done, the other tells the child to stop. The later tests compare modes
// and contents, start a second host on the copy, and try destinations that exist and a source that
// lacks a data file.
constexpr int kReady = 20;  // rounds the writer has finished before the backup begins

// The writer process: like a host, it holds the directory's lock and commits one record per
// call, a category before its entries and an entry before its lines. It tells ready_fd of
// its first rounds and stops when stop_fd closes.
[[noreturn]] void writer(const std::filesystem::path& dir, int ready_fd, int stop_fd) {
  host::DirLock lock;
  // Each failing step has its own exit status, 2 to 5. _exit keeps the forked child from running
  // the parent's exit handlers or flushing its copy of the parent's buffered output.
  if (!host::DirLock::acquire(dir, &lock).ok()) _exit(2);
  std::unique_ptr<btv::File> f[3];
  for (int i = 0; i < 3; ++i) {
    if (!btv::File::open(dir / kDataFiles[i].name, kDataFiles[i].reclen, {}, &f[i]).ok()) _exit(3);
  }
  // Each record is a transaction of its own, so the backup can fall between any two of them. Since
  // parents are written first, no record lacks its category or entry at such a moment.
  auto put = [&](int file, const void* rec) {
    if (!f[file]->begin().ok() || !f[file]->insert(rec) || !f[file]->commit().ok()) _exit(4);
  };
  for (int round = 0;; ++round) {
    // The zero timeout makes this a look, not a wait. Nothing is written to the stop pipe: when
    // its last write end closes, poll reports the hang-up, which counts as a result though only
    // POLLIN was asked for.
    pollfd p{stop_fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) break;
    const std::string cat = "Cat " + std::to_string(round);
    catnfo c = category(cat, "ALL", "M", 1);
    put(0, &c);
    for (const char* title : {"One", "Two", "Three"}) {
      recnfo r = entry(cat, title, "1", "");
      put(1, &r);
      addnfo a = lines(cat, title, {"l1", "l2"});
      put(2, &a);
    }
    // Only the first 20 rounds send a byte, so the writer cannot fill the pipe and block once the
    // parent has stopped reading.
    if (round < kReady && write(ready_fd, "r", 1) != 1) _exit(5);
  }
  _exit(0);
}

std::string backup(const std::filesystem::path& dir, const std::filesystem::path& dest,
                   Status* s) {
  std::ostringstream out;
  *s = tools::backup_directory(dir, dest, out);
  return out.str();
}

int64_t count(const std::filesystem::path& dir, DataFile f) {
  std::unique_ptr<tools::Snapshot> snap;
  EXPECT_OK(tools::Snapshot::open(dir, &snap));
  // A snapshot that did not open gives -1, lower than any real count, and the null pointer is not
  // followed.
  if (!snap) return -1;
  tools::Snapshot::Cursor c;
  EXPECT_OK(snap->cursor(f, 0, false, &c));
  int64_t n = 0;
  while (c.next()) ++n;
  return n;
}

TEST(Backup, WhileAnotherProcessWritesTheCopyChecksClean) {
  TempDir dir;
  TempDir out(false);
  int ready[2], stop[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(stop), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // If the child kept this write end, the parent's close would not end the pipe and the writer
    // would run on.
    close(stop[1]);
    writer(dir.path(), ready[1], stop[0]);
  }
  // If the parent kept this write end, a writer that died early would leave the read below waiting
  // for ever instead of returning 0.
  close(ready[1]);
  close(stop[0]);
  char buf[kReady];
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until all 20 have come.
  while (got < sizeof buf) {
    ssize_t n = read(ready[0], buf + got, sizeof buf - got);
    ASSERT_GT(n, 0) << "the writer stopped early";
    got += static_cast<std::size_t>(n);
  }

  const std::filesystem::path dest = out / "copy";
  Status s;
  std::string report = backup(dir.path(), dest, &s);
  // The writer is stopped only after the backup has returned, so it could write during the whole
  // copy. The backup's status is asserted after waitpid, so a failed backup does not leave the
  // child running.
  close(stop[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(ready[0]);
  ASSERT_OK(s);
  EXPECT_NE(report.find("check: the directory is consistent"), std::string::npos) << report;

  std::ostringstream checked;
  tools::CheckCounts counts;
  ASSERT_OK(tools::check_directory(dest, false, checked, &counts));
  EXPECT_EQ(counts.findings, 0) << checked.str();
  // A round adds one category and three entries with their lines, so 20 finished rounds give at
  // least 20, 60 and 60.
  EXPECT_GE(count(dest, DataFile::categories), kReady);
  EXPECT_GE(count(dest, DataFile::entries), 3 * kReady);
  EXPECT_GE(count(dest, DataFile::lines), 3 * kReady);
  // The writer went on after the copy's moment.
  EXPECT_GE(count(dir.path(), DataFile::categories), count(dest, DataFile::categories));
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  return st.st_mode & 07777;
}

TEST(Backup, TheCopyIsPrivateAndAHostStartsOnIt) {
  Directory d;
  d.put_category("Doctors", "DIRECTORY", "DIRECTORY", "EDIT", "Bob", 1);
  d.put_entry("Doctors", "Adams", "1", "");
  // An account database and a configuration as the host keeps them, readable by their owner.
  sqlite3* db = nullptr;
  // This connection stays open in WAL mode during the backup, so the row may still be in the -wal
  // file and not in accounts.db itself. Reading "Sysop" from the copy shows that it was carried
  // over.
  ASSERT_EQ(sqlite3_open((d.path() / "accounts.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE accounts(name TEXT);"
                             "INSERT INTO accounts VALUES ('Sysop');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  chmod((d.path() / "accounts.db").c_str(), 0600);
  spit(d.path() / "qorzl.conf", "# settings\n");
  chmod((d.path() / "qorzl.conf").c_str(), 0640);

  TempDir out(false);
  const std::filesystem::path dest = out / "copy";
  Status s;
  std::string report = backup(d.path(), dest, &s);  // beside the running host
  sqlite3_close(db);
  ASSERT_OK(s);
  EXPECT_EQ(mode_of(dest), 0700u);
  EXPECT_EQ(mode_of(dest / "accounts.db"), 0600u);
  EXPECT_EQ(mode_of(dest / "qorzl.conf"), 0600u);  // whatever the original's mode
  EXPECT_EQ(mode_of(dest / "ssh_host_ed25519_key"), 0600u);
  EXPECT_EQ(mode_of(dest / "ssh_host_ed25519_key.pub"), 0600u);
  EXPECT_EQ(slurp(dest / "ssh_host_ed25519_key"), slurp(d.path() / "ssh_host_ed25519_key"));
  tools::SshKey key;
  EXPECT_OK(tools::load_host_key(dest / "ssh_host_ed25519_key", &key));
  EXPECT_EQ(mode_of(dest / "qorzlrec.dat"), 0600u);
  for (const char* name : {"qorzlcat.dat", "qorzlrec.dat", "qorzladd.dat", "accounts.db",
                           "qorzl.msg", "host.msg", "QORZL.MDF", "qorzl.conf",
                           "ssh_host_ed25519_key", "ssh_host_ed25519_key.pub"}) {
    EXPECT_NE(report.find(name), std::string::npos) << name << "\n" << report;
  }
  EXPECT_EQ(slurp(dest / "qorzl.msg"), slurp(d.path() / "qorzl.msg"));
  EXPECT_EQ(slurp(dest / "host.msg"), slurp(d.path() / "host.msg"));

  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open((dest / "accounts.db").c_str(), &copy), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(copy, "SELECT name FROM accounts", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "Sysop");
  sqlite3_finalize(st);
  sqlite3_close(copy);

  // The comparison is of exported records, since database files with equal contents may differ in
  // their bytes.
  EXPECT_EQ(exported(dest), exported(d.path()));
  d.stop();
  host::Options opts;
  opts.dir = dest;
  opts.console = [](std::string_view) {};
  std::unique_ptr<host::Host> h;
  ASSERT_OK(host::Host::start(opts, &_INIT__QORZL, &h));
  ASSERT_NE(h->file("qorzlrec.dat"), nullptr);
  EXPECT_EQ(h->file("qorzlrec.dat")->count(), 1);
  EXPECT_OK(h->stop());
}

TEST(Backup, ADestinationInUseIsRefusedAndLeftAsItWas) {
  TempDir dir;
  TempDir out(false);
  spit(out / "note.txt", "mine");
  Status s;
  // The destination is first a directory with a file in it, then a plain file.
  backup(dir.path(), out.path(), &s);
  EXPECT_EQ(s.code(), Status::Code::exists) << s.message();
  backup(dir.path(), out / "note.txt", &s);
  EXPECT_EQ(s.code(), Status::Code::exists) << s.message();
  EXPECT_EQ(slurp(out / "note.txt"), "mine");
  // The one name left is note.txt, so neither attempt added anything beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Backup, AFailedBackupLeavesNothingBehind) {
  TempDir dir;
  std::filesystem::remove(dir / "qorzladd.dat");  // not a data directory any more
  TempDir out(false);
  Status s;
  backup(dir.path(), out / "copy", &s);
  EXPECT_FALSE(s.ok());
  // Not even an empty destination directory may remain.
  EXPECT_FALSE(std::filesystem::exists(out / "copy"));
}

}  // namespace
}  // namespace qorzl::test
