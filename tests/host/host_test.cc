// The in-process host: start-up and shutdown of the module in order, refusals of a bad data
// directory, the directory lock, keys, one transaction per call and durable writes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "btv/btv.h"
#include "frame/records.h"
#include "frame/routines.h"
#include "host/dirlock.h"
#include "tests/kit/driver.h"

namespace qorzl {
namespace {

using test::Directory;
using test::DirectoryOptions;
using test::Shown;

// The whole call log that a start leaves behind, compared entry by entry: one call more, one fewer
// or two swapped fails the test, so a change to the module's start-up needs the same change here.
std::vector<std::string> startup_calls() {
  return {"gmdnam(QORZL.MDF)",         "register_module",          "opnmsg(qorzl.mcv)",
          "setmbk(qorzl.mcv)",         "dclvda(917)",              "opnbtv(qorzlcat.dat,200)",
          "opnbtv(qorzlrec.dat,200)",  "opnbtv(qorzladd.dat,300)", "shocst(QOR-Zeltrum V1.1 loaded,)"};
}

TEST(Startup, CallsTheHostInOrderAndWritesTheConsoleLineOnce) {
  Directory d;
  EXPECT_EQ(d.host().calls(), startup_calls());
  EXPECT_EQ(d.console(), std::vector<std::string>{"QOR-Zeltrum V1.1 loaded"});
  EXPECT_EQ(QORZL.sttrou, &ZLROU);
  EXPECT_EQ(QORZL.stsrou, &QORSTT);
  EXPECT_EQ(QORZL.finrou, &ZLBYE);
  EXPECT_EQ(QORZL.lonrou, nullptr);
  EXPECT_EQ(QORZL.huprou, nullptr);
}

TEST(Startup, ShutdownClosesTheMessageFileAndTheThreeDataFilesInOrder) {
  Directory d;
  // Stops the host itself and not the Directory, because the log is read through h after the
  // shutdown and the Host object has to outlive it.
  host::Host& h = d.host();
  // The log still holds the start-up calls, so its length now marks where the shutdown's own calls
  // begin.
  std::size_t before = h.calls().size();
  d.host().stop();
  std::vector<std::string> after(h.calls().begin() + static_cast<long>(before), h.calls().end());
  EXPECT_EQ(after, (std::vector<std::string>{"clsmsg(qorzl.mcv)", "clsbtv(qorzlcat.dat)",
                                             "clsbtv(qorzlrec.dat)", "clsbtv(qorzladd.dat)"}));
}

TEST(Startup, DisplayNameIsCutTo24Characters) {
  // Both sides of the limit: 24 characters stay whole, and with 25 the final 5 is dropped. The
  // empty name comes last, when the global QORZL has already held longer ones, so a start must
  // overwrite descrp even with nothing.
  struct Case {
    std::string name;
    std::string expect;
  } cases[] = {
      {"Phone directory", "Phone directory"},
      {"123456789012345678901234", "123456789012345678901234"},
      {"1234567890123456789012345", "123456789012345678901234"},
      {"", ""},
  };
  for (const Case& c : cases) {
    DirectoryOptions o;
    o.display_name = c.name;
    Directory d(o);
    EXPECT_EQ(d.host().display_name(), c.expect);
    EXPECT_EQ(std::string(QORZL.descrp), c.expect);
  }
}

TEST(Startup, MessageFileStaysCurrentAfterStartup) {
  Directory d;
  auto& u = d.user("Ann", {"DIRECTORY"});
  // hasmkey reads the current message file: a user with the module key gets in.
  u.enter();
  EXPECT_TRUE(u.in_module());
}

class Refusal : public ::testing::Test {
 protected:
  // A directory whose host was stopped, so its files can be spoiled and a start tried.
  Status start_on(const std::filesystem::path& dir) {
    // The host is owned by a local pointer, so one that does start is destroyed before the status
    // reaches the caller. A successful try therefore leaves no host running on the directory.
    host::Options o;
    o.dir = dir;
    o.console = [](std::string_view) {};
    std::unique_ptr<host::Host> h;
    return host::Host::start(o, &_INIT__QORZL, &h);
  }
};

TEST_F(Refusal, NamesTheFileAndTheReason) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> spoil;
    const char* expect;
  } cases[] = {
      {"missing entry file",
       [](const std::filesystem::path& d) { std::filesystem::remove(d / "qorzlrec.dat"); },
       "qorzlrec.dat"},
      {"not a database",
       [](const std::filesystem::path& d) {
         std::filesystem::remove(d / "qorzladd.dat");
         std::ofstream(d / "qorzladd.dat") << "this is not a keyed file\n";
       },
       "qorzladd.dat"},
      {"other record length",
       [](const std::filesystem::path& d) {
         std::filesystem::remove(d / "qorzlcat.dat");
         // A valid keyed file, but its records are 199 bytes, one short of the 200 that start-up
         // passes to opnbtv for it.
         ASSERT_TRUE(btv::create(d / "qorzlcat.dat", 199, {{0, 31, false}}).ok());
       },
       "qorzlcat.dat"},
      {"missing module definition",
       [](const std::filesystem::path& d) { std::filesystem::remove(d / "QORZL.MDF"); },
       "QORZL.MDF"},
      {"faulty message source",
       [](const std::filesystem::path& d) {
         // With qorzl.mcv gone the start has to turn to qorzl.msg, whose brace is never closed,
         // and the refusal must name that source file.
         std::filesystem::remove(d / "qorzl.mcv");
         std::ofstream(d / "qorzl.msg") << "7 NOKEY {unterminated\n";
       },
       "qorzl.msg"},
  };
  for (const Case& c : cases) {
    Directory d;
    // The first host must let go of the directory lock, or the start would be refused for the lock
    // and not for the spoiled file.
    d.stop();
    c.spoil(d.path());
    Status s = start_on(d.path());
    EXPECT_FALSE(s.ok()) << c.what;
    EXPECT_NE(s.message().find(c.expect), std::string::npos) << c.what << ": " << s.message();
  }
}

TEST_F(Refusal, ASecondHostOnTheSameDirectoryIsRefused) {
  Directory d;
  // Another process: the directory lock refuses it.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    host::DirLock lock;
    Status s = host::DirLock::acquire(d.path(), &lock);
    // The child reports through its exit code: 0 when the refusal says "in use", 1 otherwise.
    // _exit skips destructors and exit handlers, so the child neither tears down its copy of the
    // Directory nor runs on into the remaining tests.
    _exit(!s.ok() && s.message().find("in use") != std::string::npos ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  // This process: a second host is refused as long as the first runs.
  EXPECT_FALSE(start_on(d.path()).ok());
  d.stop();
  EXPECT_TRUE(start_on(d.path()).ok());  // the lock goes with the host
}

TEST(Keys, SysopHoldsEveryKeyAndAnEmptyKeyIsHeldOnlyBySysop) {
  Directory d;
  // A category that needs an empty key to be seen, used and changed.
  d.put_category("Open", "", "", "", "Mod", 0);
  auto& plain = d.user("Plain", {"DIRECTORY", "ANY"});
  auto& sysop = d.user("Root", {"sysop"});  // key names fold to upper case
  for (auto* u : {&plain, &sysop}) {
    u->enter();
    // Drops what entering printed, so the numbers compared below answer only the two typed lines.
    u->take();
    u->type("s");
    u->type("Open");
  }
  // Both users typed the same lines and both lists begin with 39; they part after it because
  // holding two ordinary keys does not count as holding the empty one.
  EXPECT_EQ(plain.take_numbers(), (std::vector<int>{39, 28, 10}));
  EXPECT_EQ(sysop.take_numbers(), (std::vector<int>{39, 40, 43, 42}));
}

TEST(Transactions, AFailedWriteRollsBackTheWholeCallAndTheUserIsTold) {
  DirectoryOptions o;
  // Declared before the Directory, so it outlives the fault hook that refers to it, and false at
  // first so that start-up and the dialogue can write freely.
  bool fail = false;
  o.files.fault = [&fail](std::string_view, std::string_view op) {
    return fail && op == "insert" ? Status::IoError("disk full") : Status::Ok();
  };
  Directory d(o);
  auto& op = d.user("Op", {"DIRECTORY", "DIROP"});
  op.enter();
  // Stops one answer short of saving: only the final "yes" is typed with the fault switched on,
  // which puts the failure inside that one call.
  for (const char* l : {"a", "Doctors", "k", "k", "k", "Bob", "no"}) op.type(l);
  op.take();
  fail = true;
  op.type("yes");
  std::vector<Shown> shown = op.take();
  // The call's own output still goes out, including the 11 that ends a successful save in the
  // durability test; the host's notice, number 0, follows it and tells the user that the write
  // failed.
  ASSERT_EQ(test::numbers(shown), (std::vector<int>{24, 11, 0}));
  EXPECT_TRUE(d.categories().empty());
  ASSERT_FALSE(d.console().empty());
  EXPECT_NE(d.console().back().find("qorzlcat.dat"), std::string::npos) << d.console().back();
  EXPECT_NE(d.console().back().find("disk full"), std::string::npos) << d.console().back();

  fail = false;  // the host goes on: the same dialogue now saves
  // The same user starts over without entering again, so the failed call must leave the dialogue
  // where "a" is accepted. A count of one also shows that the first attempt left no category
  // behind.
  for (const char* l : {"a", "Doctors", "k", "k", "k", "Bob", "no", "yes"}) op.type(l);
  EXPECT_EQ(d.categories().size(), 1u);
}

TEST(Durability, EveryAcknowledgedWriteIsThereAfterARestart) {
  Directory d;
  auto& op = d.user("Op", {"DIRECTORY", "DIROP"});
  op.enter();
  for (const char* l : {"a", "Doctors", "k", "k", "k", "Bob", "no", "yes"}) op.type(l);
  // The save must have been acknowledged before the restart, or the checks after it would say
  // nothing about durability.
  ASSERT_EQ(op.take_numbers().back(), 11);
  d.restart();
  auto cats = d.categories();
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_STREQ(cats[0].catnam, "Doctors");
  EXPECT_STREQ(cats[0].modnam, "Bob");
}

TEST(Shutdown, AStartAfterAHostThatDidNotShutDownKnowsIt) {
  Directory d;
  // A new directory, with no earlier host at all, counts as cleanly shut down.
  EXPECT_TRUE(d.host().previous_shutdown_clean());
  d.restart();
  EXPECT_TRUE(d.host().previous_shutdown_clean());
  // The marker is planted only once the host has stopped, since a clean stop of a running host
  // would take it away again.
  d.stop();
  // What a killed host leaves behind: its marker.
  std::ofstream(d.path() / host::kRunningMarker) << "left by a killed host\n";
  d.restart();
  EXPECT_FALSE(d.host().previous_shutdown_clean());
  // The answer concerns the last stop only: the host that reported an unclean one is itself
  // stopped cleanly here, so the next start reports true.
  d.restart();
  EXPECT_TRUE(d.host().previous_shutdown_clean());
}

}  // namespace
}  // namespace qorzl
