// The control socket's lines and the operator's words for where a caller is, without a host.
#include <gtest/gtest.h>

#include "server/control_protocol.h"
#include "server/live.h"
#include "server/place.h"
#include "tools/live.h"

namespace qorzl::server {
namespace {

// Checks the control protocol by sending requests and answers through the encoder and back through
// the decoder, and by giving the decoders malformed input that they have to refuse. Progress is
// tested from both ends: ProgressLines decides which counts become a line, and AnswerReader takes
// such lines off the front of a reply before it finishes the answer. The remaining tests compare
// the operator's wording for places, time spans, changed settings and tables with exact strings.
// Each test builds its own objects, so they can run in any order.
TEST(ControlProtocolTest, RequestsGoThroughWhole) {
  // Empty fields stand first and last here because a split that drops them would lose arguments.
  // The long entry fills kMaxRequest exactly: 4 bytes of "say" and TAB, kMaxRequest - 6 of text,
  // then TAB and line end.
  const std::vector<Request> requests = {
      {"who", {}},
      {"say", {"hello, world", ""}},
      {"kick", {"", "17", "a reason with spaces"}},
      {"account-keys", {"Ann", "DIROP", "PUBLIC KEY"}},
      {"say", {std::string(kMaxRequest - 6, 'x'), ""}},  // "say\t" + text + "\t\n"
  };
  for (const Request& r : requests) {
    std::string line;
    ASSERT_TRUE(encode_request(r, &line).ok()) << r.command;
    ASSERT_EQ(line.back(), '\n');
    Request back;
    // The decoder takes a line without its line end, so the last byte is cut off here.
    ASSERT_TRUE(decode_request(std::string_view(line).substr(0, line.size() - 1), &back).ok());
    EXPECT_EQ(back.command, r.command);
    EXPECT_EQ(back.args, r.args);
  }
}

TEST(ControlProtocolTest, WhatCannotBeCarriedIsRefused) {
  struct Case {
    const char* name;
    Request request;
  };
  // TAB separates fields and a line end closes the request, so "a\tb" sent as it stands would come
  // back as two arguments. The NUL case gives its length of 3, since a plain literal would stop
  // after "a". The last case is kMaxRequest + 1 bytes long.
  for (const Case& c : std::vector<Case>{
           {"tab in a field", {"say", {"a\tb", ""}}},
           {"line end in a field", {"say", {"a\nb", ""}}},
           {"carriage return", {"say", {"a\rb", ""}}},
           {"NUL", {"say", {std::string("a\0b", 3), ""}}},
           {"no command", {"", {}}},
           {"one byte too long", {"say", {std::string(kMaxRequest - 5, 'x'), ""}}},
       }) {
    // Filled beforehand so that a partial write before the refusal would show.
    std::string line = "untouched";
    EXPECT_FALSE(encode_request(c.request, &line).ok()) << c.name;
    EXPECT_EQ(line, "untouched") << c.name;
  }
  // In turn: no bytes at all, an empty command before the TAB, and a control byte inside the
  // command.
  for (std::string_view bad : {std::string_view(""), std::string_view("\tx"),
                               std::string_view("say\x01")}) {
    Request r;
    EXPECT_FALSE(decode_request(bad, &r).ok()) << bad;
  }
}

TEST(ControlProtocolTest, AnswersAreOkOrRefused) {
  Answer a;
  ASSERT_TRUE(decode_answer(encode_answer(Answer::Ok("a\nb\n")), &a).ok());
  EXPECT_TRUE(a.ok);
  // A text that already ends its line gains no second line end, while "no" below comes back as
  // "no\n".
  EXPECT_EQ(a.text, "a\nb\n");
  ASSERT_TRUE(decode_answer(encode_answer(Answer::Refused("no")), &a).ok());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "no\n");
  // The head needs its line end and is matched with case, so "ok" alone and "OK\n" both fail.
  for (std::string_view bad : {"", "ok", "yes\n", "OK\n"}) {
    EXPECT_FALSE(decode_answer(bad, &a).ok()) << bad;
  }
}

// The progress lines before an answer, and a text that holds such a line itself.
const std::string kWithProgress =
    "progress\t0\t3\nprogress\t2\t3\nprogress\t3\t3\nok\nimported\nprogress\t9\t9\n";

using Told = std::vector<std::pair<int64_t, int64_t>>;

TEST(ControlProtocolTest, ProgressLinesAreToldAndTheAnswerFollowsWhateverThePieces) {
  const Told expected = {{0, 3}, {2, 3}, {3, 3}};
  // Every place the bytes may be cut, and one byte at a time.
  for (std::size_t cut = 0; cut <= kWithProgress.size() + 1; ++cut) {
    Told told;
    AnswerReader reader([&told](int64_t d, int64_t t) { told.emplace_back(d, t); });
    // Cuts at 0 and at the full size also feed an empty piece, which must change nothing. The one
    // round past the size takes the other branch.
    if (cut <= kWithProgress.size()) {
      reader.feed(std::string_view(kWithProgress).substr(0, cut));
      reader.feed(std::string_view(kWithProgress).substr(cut));
    } else {
      // The view points at the loop variable and is good only during the call, so the reader has
      // to keep an unfinished line itself.
      for (char c : kWithProgress) reader.feed(std::string_view(&c, 1));
    }
    Answer a;
    ASSERT_TRUE(reader.finish(&a).ok()) << cut;
    EXPECT_TRUE(a.ok) << cut;
    // Once "ok" has been read everything after it is text, so the line with 9 and 9 stays here and
    // is not told as a fourth step.
    EXPECT_EQ(a.text, "imported\nprogress\t9\t9\n") << cut;
    EXPECT_EQ(told, expected) << cut;
  }
  Answer a;
  // Without a callback the progress line is passed over, and a refusal after it is still
  // recognised.
  ASSERT_TRUE(decode_answer("progress\t1\t2\nrefused\nno\n", &a).ok());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "no\n");
}

TEST(ControlProtocolTest, AHeadThatIsNeitherProgressNorAnswerIsCorrupt) {
  for (std::string_view bad : {
           "progress\t1\t2\n",            // the host closed before its answer
           "progress\t1\nok\n",           // one count
           "progress\tx\t2\nok\n",        // not a number
           "progress\t-1\t2\nok\n",       // a sign
           "progress\t1\t2\t3\nok\n",     // three
           "progress 1 2\nok\n",          // not TAB-separated
           "hello\nok\n",
       }) {
    AnswerReader reader;
    reader.feed(bad);
    Answer a{true, "untouched"};
    const Status s = reader.finish(&a);
    // The exact code matters: a broken head is told apart from other failures, and the answer
    // passed in keeps its old contents.
    EXPECT_EQ(s.code(), Status::Code::corrupt) << bad;
    EXPECT_EQ(a.text, "untouched") << bad;
  }
}

// About a hundred lines whatever the size of the work, the end always among them, and nothing
// after it.
TEST(ControlProtocolTest, ProgressLinesGoOutAtEachWholePercentAndAtTheEnd) {
  struct Case {
    const char* name;
    int64_t total;
    std::vector<int64_t> dones;
    std::vector<std::string> lines;
  };
  std::vector<int64_t> thousand;
  for (int64_t i = 1; i <= 1000; ++i) thousand.push_back(i);
  // With a total of 1000, counts 1, 2 and 9 all lie in percent 0, so only the first gives a line.
  // With a total of 2, count 5 is reported as 2 and the 6 after it adds nothing. A total of 0
  // counts as finished at once and is told a single time.
  for (const Case& c : std::vector<Case>{
           {"three", 3, {1, 2, 3}, {"1\t3", "2\t3", "3\t3"}},
           {"the same count again", 3, {1, 1, 3}, {"1\t3", "3\t3"}},
           {"nothing to do", 0, {0, 0}, {"0\t0"}},
           {"past the end", 2, {1, 5, 6}, {"1\t2", "2\t2"}},
           {"below one percent, then the end", 1000, {1, 2, 9, 1000}, {"1\t1000", "1000\t1000"}},
       }) {
    // A new object for each case, because it remembers what it has already reported.
    ProgressLines pace;
    std::vector<std::string> got;
    for (int64_t d : c.dones) {
      // An empty string means that this count needs no line.
      std::string line = pace.line(d, c.total);
      if (!line.empty()) got.push_back(line);
    }
    std::vector<std::string> want;
    for (const std::string& l : c.lines) want.push_back("progress\t" + l + "\n");
    EXPECT_EQ(got, want) << c.name;
  }
  ProgressLines pace;
  int sent = 0;
  // Count 1 gives percent 0, 10 gives percent 1 and so on to 990 for percent 99; 1000 is the end,
  // which makes 100 + 1.
  for (int64_t d : thousand) sent += !pace.line(d, 1000).empty();
  EXPECT_EQ(sent, 101);  // percents 0 to 99 once each, and the end
}

TEST(PlaceTest, TheLoginStepOrTheModulesPlace) {
  struct Case {
    Phase phase;
    int16_t substate;
    const char* category;
    const char* place;
  };
  // Outside visiting the phase alone decides, so closing wins over substate 40. While visiting,
  // the substate decides whether the category is named, since its name may still be set after the
  // caller is back at the top menu.
  for (const Case& c : std::vector<Case>{
           {Phase::name, 0, "", "name prompt"},
           {Phase::password, 0, "", "password prompt"},
           {Phase::new_again, 0, "", "signing up"},
           {Phase::visiting, 0, "", "top menu"},
           {Phase::visiting, 1, "Plumbers", "top menu"},       // a category chosen earlier
           {Phase::visiting, 29, "Doomed", "top menu"},        // deleting a category
           {Phase::visiting, 9001, "Plumbers", "top menu"},    // picking a category
           {Phase::visiting, 40, "Plumbers", "category Plumbers"},
           {Phase::visiting, 45, "Plumbers", "category Plumbers"},  // listing its entries
           {Phase::visiting, 900, "Plumbers", "category Plumbers"},
           {Phase::visiting, 9002, "Plumbers", "category Plumbers"},
           {Phase::closing, 40, "Plumbers", "leaving"},
       }) {
    EXPECT_EQ(place_of(c.phase, c.substate, c.category), c.place)
        << static_cast<int>(c.phase) << " " << c.substate;
  }
}

TEST(LiveWordsTest, SpansAndRestartSettings) {
  using std::chrono::seconds;
  // The cases sit on both sides of the minute's edge. From an hour on the seconds are dropped, and
  // the smaller unit keeps two digits: 11220 seconds are 3h07m.
  EXPECT_EQ(span_text(seconds(0)), "0s");
  EXPECT_EQ(span_text(seconds(59)), "59s");
  EXPECT_EQ(span_text(seconds(60)), "1m00s");
  EXPECT_EQ(span_text(seconds(3599)), "59m59s");
  EXPECT_EQ(span_text(seconds(3600 * 3 + 7 * 60)), "3h07m");

  host::Config a, b;
  b.max_users = 3;             // live
  b.idle_minutes_after_login = 5;
  // Two settings differ here, yet the result is empty because neither needs a restart. The later
  // two do, and are joined by a comma.
  EXPECT_EQ(restart_settings(a, b), "");
  b.telnet = "0.0.0.0:23";
  b.durability = btv::Durability::normal;
  EXPECT_EQ(restart_settings(a, b), "[telnet] address, [files] durability");
}

TEST(LiveWordsTest, TableColumnsLineUp) {
  // A column is as wide as its widest cell plus two blanks, so "1" is followed by three. The last
  // column gets no padding.
  EXPECT_EQ(tools::as_table("ID\tUSER\n1\tAnn\n12\t-\n"), "ID  USER\n1   Ann\n12  -\n");
  EXPECT_EQ(tools::as_table(""), "");
}

}  // namespace
}  // namespace qorzl::server
