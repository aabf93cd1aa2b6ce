// The host services as the module sees them, driven by a small test module whose input routine
// runs a check inside a real call: the typed line's words, the current file and message file,
// keys, status posting and when output is released.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/host.h"
#include "frame/records.h"
#include "host/host.h"
#include "tools/init.h"

namespace qorzl {
namespace {

std::function<void()> g_line;    // what the test module does with a typed line
std::function<void()> g_status;  // ... and with a status event

int t_sttrou() {
  if (g_line) g_line();
  return 1;
}
void t_stsrou() {
  if (g_status) g_status();
}
module t_module = {{}, nullptr, t_sttrou, t_stsrou, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr};
msgfile* t_mb = nullptr;
btvblk* t_files[3] = {};

void t_init() {
  register_module(&t_module);
  t_mb = opnmsg("qorzl.mcv");
  setmbk(t_mb);
  dclvda(917);
  for (int i = 0; i < 3; ++i) t_files[i] = opnbtv(kDataFiles[i].name, kDataFiles[i].reclen);
}

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorzl-services-XXXXXX";
    dir_ = mkdtemp(tmpl);
    tools::InitOptions io;
    io.accounts = false;
    ASSERT_TRUE(tools::init_directory(dir_, io).ok());
    host::Options o;
    o.dir = dir_;
    o.console = [](std::string_view) {};
    Status s = host::Host::start(o, &t_init, &host_);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  void TearDown() override {
    g_line = nullptr;
    g_status = nullptr;
    host_.reset();
    std::filesystem::remove_all(dir_);
  }
  int user(std::vector<std::string> keys) {
    return host_->add_user({"U", std::move(keys)}, [this](const host::Printed& p) {
      sent_.push_back(p.msgno);
    });
  }
  // Runs check as the test module's handling of one typed line.
  void in_call(int unum, std::string_view line, std::function<void()> check) {
    if (!host_->in_module(unum)) {
      host_->enter(unum);  // the visit begins with an empty line; nothing to check then
    }
    g_line = std::move(check);
    host_->line(unum, line);
    g_line = nullptr;
  }

  std::filesystem::path dir_;
  std::unique_ptr<host::Host> host_;
  std::vector<int> sent_;
};

TEST_F(Services, TheTypedLineIsSplitIntoWordsAndRstrinGivesItWhole) {
  struct Case {
    const char* typed;
    std::vector<std::string> words;
    const char* whole;
  } cases[] = {
      {"", {}, ""},
      {"   ", {}, ""},
      {"s", {"s"}, "s"},
      {"  s   Doctors  Inc ", {"s", "Doctors", "Inc"}, "s   Doctors  Inc"},
      {"a\tb", {"a", "b"}, "a b"},
      {"x\x07y \x1b[A", {"xy", "[A"}, "xy [A"},
  };
  int u = user({"DIRECTORY"});
  for (const Case& c : cases) {
    in_call(u, c.typed, [&] {
      std::vector<std::string> words;
      for (int i = 0; i < margc; ++i) words.emplace_back(margv[i]);
      EXPECT_EQ(words, c.words) << c.typed;
      if (margc == 0) {
        EXPECT_STREQ(margv[0], "") << c.typed;
      }
      rstrin();
      EXPECT_STREQ(input, c.whole) << c.typed;
      EXPECT_EQ(usrnum, u);
      ASSERT_NE(vdaptr, nullptr);
    });
  }
}

TEST_F(Services, SetbtvAndSetmbkKeepOnePreviousValueNotAStack) {
  int u = user({"DIRECTORY"});
  in_call(u, "go", [&] {
    catnfo c{};
    std::strcpy(c.catnam, "Only");
    setbtv(t_files[0]);
    insbtv(&c);
    setbtv(t_files[1]);
    setbtv(t_files[2]);
    rstbtv();  // back to the entry file, which is empty
    EXPECT_EQ(qrybtv(nullptr, 0, QUELOW), 0);
    rstbtv();  // one previous value: still the entry file, not the category file
    EXPECT_EQ(qrybtv(nullptr, 0, QUELOW), 0);
    setbtv(t_files[0]);
    EXPECT_EQ(qrybtv(nullptr, 0, QUELOW), 1);

    setmbk(nullptr);
    EXPECT_EQ(hasmkey(2), 0);  // no message file current: no setting to read
    rstmbk();
    EXPECT_EQ(hasmkey(2), 1);
  });
  EXPECT_EQ(host_->current_message_file(), "qorzl.mcv");
}

TEST_F(Services, KeysFollowTheAccount) {
  struct Case {
    std::vector<std::string> keys;
    const char* asked;
    bool held;
  } cases[] = {
      {{"DIRECTORY"}, "DIRECTORY", true}, {{"directory"}, "DIRECTORY", true},
      {{"DIRECTORY"}, "directory", true}, {{"DIRECTORY"}, "DIROP", false},
      {{"DIRECTORY"}, "", false},         {{"SYSOP"}, "", true},
      {{"SYSOP"}, "ANYTHING", true},      {{}, "DIRECTORY", false},
      {{"DIRECTORYX"}, "DIRECTORY", false},
      // Keys beyond ASCII as they are stored: the account's "Équipe" as "ÉQUIPE", a category's
      // typed "équipe" as makupr leaves it, "éQUIPE".
      {{"\xc3\x89QUIPE"}, "\xc3\xa9QUIPE", true},  {{"\xc3\x89QUIPE"}, "EQUIPE", false},
      {{"K\xc3\xa4Y"}, "K\xc3\x84Y", true},
  };
  for (const Case& c : cases) {
    int u = user(c.keys);
    in_call(u, "k", [&] { EXPECT_EQ(haskey(c.asked) != 0, c.held) << c.asked; });
  }
}

TEST_F(Services, OutputIsSentOnlyAfterOutprfAndTheCallsCommit) {
  int u = user({"DIRECTORY"});
  in_call(u, "", [] {});
  sent_.clear();
  in_call(u, "p", [&] {
    prfmsg(12);
    outprf(usrnum);
    prfmsg(13);  // printed after outprf: stays pending until a later release
    EXPECT_TRUE(sent_.empty());  // nothing leaves during the call
  });
  EXPECT_EQ(sent_, std::vector<int>{12});
  in_call(u, "q", [&] { outprf(usrnum); });
  EXPECT_EQ(sent_, (std::vector<int>{12, 13}));
}

TEST_F(Services, BtuinjQueuesOneEventEachAndTheStatusCodeIsDelivered) {
  int u = user({"DIRECTORY"});
  in_call(u, "go", [&] {
    EXPECT_EQ(btuinj(usrnum, 240), 1);
    EXPECT_EQ(btuinj(usrnum, 7), 1);
    EXPECT_EQ(btuinj(12345, 240), 0);  // no such user
  });
  EXPECT_EQ(host_->queued(u), 2);
  std::vector<int> seen;
  g_status = [&] {
    seen.push_back(status);
    dfsthn();
  };
  EXPECT_TRUE(host_->deliver(u));
  EXPECT_TRUE(host_->deliver(u));
  EXPECT_FALSE(host_->deliver(u));
  EXPECT_EQ(seen, (std::vector<int>{240, 7}));
  EXPECT_EQ(host_->defaults(u), 2);
}

TEST_F(Services, AHungUpUsersWalkRunsOnWithItsOutputDiscarded) {
  int u = user({"DIRECTORY"});
  int cycles = 0;
  in_call(u, "go", [&] { btuinj(usrnum, 240); });
  g_status = [&] {
    prfmsg(15, static_cast<int16_t>(cycles), "a", "b");
    outprf(usrnum);
    if (++cycles < 5) btuinj(usrnum, 240);
  };
  sent_.clear();
  host_->hang_up(u);
  while (host_->deliver_next()) {
  }
  EXPECT_EQ(cycles, 5);
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace qorzl
