// The qorzl command as an operator runs it: exit status 0 on success, 1 with a one-line reason
// on stderr when it cannot do its job, and passwords never printed.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/accounts/keygen.h"
#include "tests/tools/bad_bytes.h"

namespace {

// What one run of the command left behind: its exit status and the whole text of both streams,
// held in memory, so a later run that overwrites the capture files does not change it.
struct Outcome {
  // Exit statuses run from 0 to 255, so -1 can match no expected status; it stays for a run whose
  // shell did not exit normally.
  int rc = -1;
  std::string out;
  std::string err;
};

// Gives each test a fresh temporary folder and a way to run the built binary in it. Runs within
// one test share the data folder, so what one command writes the next one sees; between tests
// nothing is carried over.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/qorzl-cli-XXXXXX";
    root_ = mkdtemp(tmpl);
    // The data folder is only named here, not made. The first command that needs it must create
    // it, and the test of command lines that do not parse relies on its absence.
    dir_ = root_ / "data";
  }
  // The data folder lies under the root, so removing the root clears it along with the capture
  // files and whatever a test wrote. GoogleTest calls this after a failed ASSERT as well.
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Runs the command with args, feeding stdin_text; captures both streams.
  Outcome run(const std::string& args, const std::string& stdin_text = "") {
    // The capture files lie beside the data folder and not in it, so capturing never brings that
    // folder into being. Each run overwrites them.
    std::filesystem::path in = root_ / "in", out = root_ / "out", err = root_ / "err";
    std::ofstream(in) << stdin_text;
    // The line goes through the shell, so quotes inside args are the shell's: 'public key' arrives
    // as one argument and '' as an empty one. The data folder is appended to every command, even
    // one that is expected to fail in parsing.
    std::string cmd = std::string(QORZL_BINARY) + " " + args + " --dir " + dir_.string() +
                      " <" + in.string() + " >" + out.string() + " 2>" + err.string();
    Outcome r;
    int st = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit status itself: an exit with 1 has to be
    // unpacked before it compares equal to 1.
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
  // A file that cannot be opened reads as an empty string, so a caller that needs the file to
  // exist must check its content or its presence separately.
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::filesystem::path root_, dir_;
};

TEST_F(Cli, InitWritesTheSysopPasswordOnlyToItsFile) {
  Outcome r = run("init");
  ASSERT_EQ(r.rc, 0) << r.err;
  // The trailing newline is stripped because the search of stdout below would otherwise miss a
  // password printed with something other than a newline after it.
  std::string pw = slurp(dir_ / "sysop-password");
  while (!pw.empty() && pw.back() == '\n') pw.pop_back();
  // This has to stop the test: an empty password would be found at position 0 of any output, and
  // the next check would then fail for the wrong reason.
  ASSERT_GE(pw.size(), 12u);
  EXPECT_EQ(r.out.find(pw), std::string::npos);
  auto perms = std::filesystem::status(dir_ / "sysop-password").permissions();
  // Equality after masking asks for exactly 0600: any bit for group or others fails, and so does a
  // missing owner bit.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write);
  Outcome again = run("init");
  EXPECT_EQ(again.rc, 1);
  EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
}

TEST_F(Cli, InitPrintsTheHostKeyFingerprintAsSshKeygenDoes) {
  Outcome r = run("init");
  ASSERT_EQ(r.rc, 0) << r.err;
  const std::string lead = "the ssh host key's fingerprint is ";
  std::size_t at = r.out.find(lead);
  ASSERT_NE(at, std::string::npos) << r.out;
  at += lead.size();
  // The fingerprint runs from the end of the lead to the end of that line. Should no newline
  // follow, substr clamps the length and takes the rest.
  const std::string printed = r.out.substr(at, r.out.find('\n', at) - at);
  const auto listed = root_ / "listed";
  // ssh-keygen's stderr goes into the same file, so that when it fails the assertion below can
  // show its reason.
  const std::string cmd = "ssh-keygen -lf " + (dir_ / "ssh_host_ed25519_key.pub").string() +
                          " >" + listed.string() + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(listed);
  // "256 SHA256:... COMMENT (ED25519)"
  std::istringstream words(slurp(listed));
  std::string bits, fingerprint;
  words >> bits >> fingerprint;
  EXPECT_EQ(printed, fingerprint) << slurp(listed);
  // Equality alone would also hold for two empty strings; the prefix rules that out.
  EXPECT_EQ(printed.rfind("SHA256:", 0), 0u) << printed;
}

TEST_F(Cli, UserCommandsAnswerWithOneLineAndTheRightStatus) {
  ASSERT_EQ(run("init").rc, 0);
  // The steps run in order on one data folder, and later ones depend on earlier ones. The refused
  // "--colour blue --paging on" must change nothing, which the later "cp437 on off" in the list
  // shows. Sysop can give up the SYSOP key only once ann holds it too; ann is then its last
  // holder, so removing her takes --force.
  struct Step {
    std::string args;
    std::string stdin_text;
    int rc;
    std::string needle;  // in stdout for rc 0, in stderr otherwise
  } steps[] = {
      {"user add ann --key directory --password-stdin", "correct horse\n", 0, "DIRECTORY"},
      {"user add ANN --password-stdin", "correct horse\n", 1, "ANN"},        // taken, any case
      {"user add NEW --password-stdin", "correct horse\n", 1, "NEW"},
      {"user add bob --password-stdin", "qz7\n", 1, "password"},           // below the minimum
      {"user keys ann --add dirop --remove directory", "", 0, "DIROP"},
      {"user keys nobody --add dirop", "", 1, "nobody"},
      {"user passwd ann --password-stdin", "another horse\n", 0, "ann"},
      {"user list", "", 0, "Sysop"},
      {"user set ann", "", 0, "ann: charset auto, colour auto, paging on\n"},
      {"user set ANN --charset cp437 --paging off", "", 0,
       "ANN: charset cp437, colour auto, paging off (from the next login)\n"},
      {"user set ann --color on", "", 0, "colour on"},
      {"user set ann --colour blue --paging on", "", 1, "\"blue\""},
      {"user set ann --charset latin1", "", 1, "auto, utf8 or cp437"},
      {"user set ann --paging ''", "", 1, "on or off"},
      {"user set nobody --paging on", "", 1, "nobody"},
      {"user list", "", 0, "cp437    on      off\n"},
      {"user keys ann --add 'public key'", "", 0, "\"PUBLIC KEY\""},
      {"user keys ann --add ' public key'", "", 1, "space"},
      {"user keys ann --list-used", "", 0, "no category uses a key"},
      {"user remove nobody", "", 1, "nobody"},
      {"user remove sysop", "", 1, "--force overrides"},
      {"user keys sysop --remove SYSOP", "", 1, "--force overrides"},
      {"user keys ann --add sysop", "", 0, "SYSOP"},
      {"user keys sysop --remove SYSOP", "", 0, "sysop holds -"},  // Ann holds it too
      {"user remove ann", "", 1, "--force overrides"},
      {"user remove ann --force", "", 0, "removed ann"},
      {"check", "", 0, "consistent"},
  };
  for (const Step& s : steps) {
    Outcome r = run(s.args, s.stdin_text);
    EXPECT_EQ(r.rc, s.rc) << s.args << "\n" << r.out << r.err;
    const std::string& where = s.rc == 0 ? r.out : r.err;
    EXPECT_NE(where.find(s.needle), std::string::npos) << s.args << ": " << where;
    // Only failures are held to a single line; a success such as a list may print several.
    if (s.rc != 0) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << s.args << ": " << r.err;
    }
    // Both streams of every step are searched for all three passwords, the refused "qz7" included,
    // whether or not that step was given one.
    for (const char* pw : {"correct horse", "another horse", "qz7"}) {
      EXPECT_EQ((r.out + r.err).find(pw), std::string::npos) << s.args;
    }
  }
}

// What the command line itself gets wrong is one line on stderr and status 2; a word where a
// subcommand goes is named as an unknown subcommand, and only that.
TEST_F(Cli, VersionAndCommandLinesThatDoNotParse) {
  // Status 2 marks a command line that does not parse, as against 1 for a command that was
  // understood but could not do its job.
  struct Step {
    std::string args;
    int rc;
    std::string expected;  // the start of stdout for rc 0, of stderr otherwise
    bool unknown_subcommand;
  } steps[] = {
      {"--version", 0, "qorzl " QORZL_VERSION, false},
      {"frob", 2, "qorzl: unknown subcommand \"frob\" (qorzl --help lists them)", true},
      {"user frob", 2, "qorzl: unknown subcommand \"frob\" (qorzl user --help lists them)", true},
      {"user", 2, "qorzl: A subcommand is required (qorzl user --help", false},
      {"", 2, "qorzl: A subcommand is required (qorzl --help", false},
      {"user add", 2, "qorzl: NAME is required (qorzl user add --help", false},
      {"init extra", 2, "qorzl: The following argument was not expected: extra", false},
      {"export --format xml", 2, "qorzl: --format: xml not in", false},
      {"serve --log-format xml", 2, "qorzl: --log-format: xml not in", false},
  };
  for (const Step& s : steps) {
    Outcome r = run(s.args);
    EXPECT_EQ(r.rc, s.rc) << s.args << "\n" << r.out << r.err;
    const std::string& where = s.rc == 0 ? r.out : r.err;
    EXPECT_TRUE(where.starts_with(s.expected)) << s.args << ": " << where;
    EXPECT_EQ(std::count(where.begin(), where.end(), '\n'), 1) << s.args << ": " << where;
    // Compared in both directions: "frob" must be called an unknown subcommand, while a surplus
    // argument as in "init extra" or a missing one must not be.
    EXPECT_EQ(where.find("unknown subcommand") != std::string::npos, s.unknown_subcommand)
        << s.args << ": " << where;
  }
  // Every run above was passed the folder's path, so its absence shows that parsing fails before
  // anything is created.
  EXPECT_FALSE(std::filesystem::exists(dir_)) << "a command that did not parse made the folder";
}

// What the tools leave to the server's own on PostgreSQL is refused in one line, before any
// connection is made; the repair goes to the database, and a database out of reach is named
// without the password.
TEST_F(Cli, OnPostgresqlBackupIsRefusedAndTheRepairNamesAnUnreachableDatabase) {
  const std::string db = "--db 'host=/nonexistent dbname=qorzl password=s3cret'";
  struct Step {
    std::string args;
    std::string says;
    bool one_line;  // libpq's own message may run over two
  } steps[] = {
      {"backup " + db + " " + (root_ / "copy").string(), "pg_dump", true},
      {"check --repair " + db, "cannot connect to /nonexistent/qorzl: ", false},
  };
  for (const Step& s : steps) {
    Outcome r = run(s.args);
    EXPECT_EQ(r.rc, 1) << s.args << "\n" << r.out << r.err;
    EXPECT_EQ(r.err.find("qorzl: "), 0u) << r.err;
    EXPECT_NE(r.err.find(s.says), std::string::npos) << r.err;
    if (s.one_line) EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "copy"));
}

TEST_F(Cli, SshKeysAddedShowOpenSshsFingerprintAndBadFilesExitOne) {
  ASSERT_EQ(run("init").rc, 0);
  const auto key = qorzl::testing::make_key(root_, "id", "ed25519", 0, "sysop@desk");
  const auto weak = qorzl::testing::make_key(root_, "weak", "rsa", 1024);
  const std::string bad = (root_ / "bad_keys").string();
  std::ofstream(bad) << key.line << "\n" << weak.line << "\n";
  const std::string listed = key.fingerprint + " ssh-ed25519 sysop@desk\n";
  struct Step {
    std::string args;
    int rc;
    std::string expected;  // all of stdout for rc 0, the start of stderr otherwise
  } steps[] = {
      {"user sshkey sysop --add " + bad, 1, "qorzl: " + bad + " line 2: "},
      {"user sshkey sysop --list", 0, ""},
      {"user sshkey sysop --add " + key.pub.string(), 0, listed},
      {"user sshkey sysop --add " + key.pub.string(), 1,
       "qorzl: " + key.pub.string() + " line 1: sysop holds the key"},
      {"user sshkey sysop --list", 0, listed},
      {"user sshkey nobody --list", 1, "qorzl: \"nobody\""},
      {"user sshkey sysop", 1, "qorzl: give one of"},
      {"user sshkey sysop --remove " + key.fingerprint, 0,
       "removed " + key.fingerprint + " from sysop\n"},
      {"user sshkey sysop --remove " + key.fingerprint, 1, "qorzl: \"Sysop\" holds no key"},
  };
  for (const Step& s : steps) {
    Outcome r = run(s.args);
    EXPECT_EQ(r.rc, s.rc) << s.args << "\n" << r.out << r.err;
    if (s.rc == 0) {
      // The whole of stdout is compared, so an expected "" means that the list prints nothing at
      // all.
      EXPECT_EQ(r.out, s.expected) << s.args;
    } else {
      EXPECT_TRUE(r.err.starts_with(s.expected)) << s.args << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << s.args << ": " << r.err;
    }
  }
}

TEST_F(Cli, ExportToAFileAndImportBack) {
  ASSERT_EQ(run("init").rc, 0);
  std::filesystem::path file = root_ / "dir.json";
  // This text has the spacing and field order that export itself writes, since the exported file
  // is compared with it byte for byte. A change to the layout of the export has to be made here
  // too.
  std::ofstream(file) << "{\n  \"version\": 1,\n  \"categories\": [\n    {\n"
                         "      \"name\": \"Doctors\",\n      \"key2see\": \"DIRECTORY\",\n"
                         "      \"key2use\": \"DIRECTORY\",\n      \"key2mod\": \"DIROP\",\n"
                         "      \"moderator\": \"Bob\",\n      \"allowad\": false\n    }\n  ],\n"
                         "  \"entries\": []\n}\n";
  Outcome imp = run("import " + file.string());
  ASSERT_EQ(imp.rc, 0) << imp.err;
  std::filesystem::path out = root_ / "out.json";
  ASSERT_EQ(run("export -o " + out.string()).rc, 0);
  EXPECT_EQ(slurp(out), slurp(file));
  Outcome twice = run("import " + file.string());
  EXPECT_EQ(twice.rc, 1);  // the category exists now: nothing written
  EXPECT_NE(twice.err.find(":5:"), std::string::npos) << twice.err;
}

// Records with bytes that are not UTF-8, from a terminal set wrongly: check names them with
// status 1, export refuses them by name and leaves no file, --lossy writes them, and once
// check --repair has rewritten them both are content.
TEST_F(Cli, TextThatIsNotUtf8FromCheckToRepair) {
  ASSERT_EQ(run("init").rc, 0);
  // The bad records are put straight into the data files, past the command.
  qorzl::test::put_bad_bytes(dir_);
  Outcome c = run("check");
  EXPECT_EQ(c.rc, 1) << c.err;
  EXPECT_EQ(std::count(c.out.begin(), c.out.end(), '\n'), 9) << c.out;  // 8 records, a summary

  std::filesystem::path file = root_ / "out.json";
  Outcome strict = run("export -o " + file.string());
  EXPECT_EQ(strict.rc, 1);
  EXPECT_EQ(std::count(strict.err.begin(), strict.err.end(), '\n'), 8) << strict.err;  // 7, why
  EXPECT_NE(strict.err.find("qorzl: 7 records hold text that is not UTF-8"), std::string::npos)
      << strict.err;
  EXPECT_FALSE(std::filesystem::exists(file));
  // The partial file is looked for as well, so a refused export may leave neither the finished
  // name nor a leftover.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".part"));

  Outcome lossy = run("export --lossy --format csv -o " + file.string());
  EXPECT_EQ(lossy.rc, 0) << lossy.err;
  EXPECT_EQ(lossy.err, "export: 5 records held text that is not UTF-8, written with U+FFFD in "
                       "its place\n");
  // The entry stored as "CAF\x82" and "B\xe9ker" comes out with one U+FFFD for each bad byte.
  EXPECT_NE(slurp(file).find("CAF" + qorzl::test::R + ",B" + qorzl::test::R + "ker"),
            std::string::npos);

  Outcome r = run("check --repair");
  EXPECT_EQ(r.rc, 1) << r.err;  // it found something
  EXPECT_NE(r.out.find("rewrote 8 records"), std::string::npos) << r.out;
  // Only this second check can exit 0, as the repairing run reports what it found even though it
  // rewrote it all. The strict export, refused before, then goes through too.
  Outcome after = run("check");
  EXPECT_EQ(after.rc, 0) << after.out;
  EXPECT_EQ(run("export").rc, 0);
}

// A password is stored as the bytes given; a typed one reaches the host as UTF-8 with U+FFFD
// for bad bytes, so one that is not UTF-8 could never be typed: it is refused, unshown.
TEST_F(Cli, APasswordThatIsNotUtf8IsRefused) {
  ASSERT_EQ(run("init").rc, 0);
  // The first password holds a stray continuation byte. The second is well-formed UTF-8, the
  // encoding of U+FFFD itself, and must be refused too, so a plain validity check would not be
  // enough.
  for (const char* pw : {"caf\x82 horse\n", "caf\xef\xbf\xbd horse\n"}) {
    Outcome r = run("user passwd Sysop --password-stdin", pw);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("UTF-8"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Both passwords contain "horse", so this one search shows that neither is echoed, not even in
    // part after the bad bytes.
    EXPECT_EQ(r.err.find("horse"), std::string::npos) << r.err;
  }
}

}  // namespace
