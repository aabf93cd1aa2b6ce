// Character sets over a real socket: how a session's charset is found (terminal type, the
// cursor position probe, or neither), and what UTF-8, CP437 and plain sessions receive and
// send, byte for byte, for titles holding letters beyond ASCII.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/accounts.h"
#include "tests/net/harness.h"

namespace qorzl::nettest {
namespace {

using Screen = ClientOptions::Screen;

struct Detection {
  const char* name;
  std::string terminal;
  Screen screen;
  std::string line;  // the terminal line before the directory
  bool probed;       // the probe was sent
};

void PrintTo(const Detection& d, std::ostream* os) { *os << d.name; }

const Detection kDetections[] = {
    {"DumbIsNotAsked", "dumb", Screen::utf8, "Terminal: dumb, 80 x 24, no colour, UTF-8.", false},
    {"NoTypeIsNotAsked", "", Screen::cp437, "Terminal: unknown, 80 x 24, no colour, UTF-8.", false},
    {"XtermDrawingUtf8", "xterm", Screen::utf8, "Terminal: xterm, 80 x 24, colour, UTF-8.", true},
    {"XtermDrawingCp437", "xterm", Screen::cp437, "Terminal: xterm, 80 x 24, colour, CP437.", true},
    {"XtermNotAnswering", "xterm", Screen::silent, "Terminal: xterm, 80 x 24, colour, UTF-8.",
     true},
    {"AnsiBbsByItsName", "ansi-bbs", Screen::utf8, "Terminal: ansi-bbs, 80 x 24, colour, CP437.",
     false},
    {"SynctermByItsName", "SyncTERM", Screen::silent,
     "Terminal: SyncTERM, 80 x 24, colour, CP437.", false},
};

class CharsetDetection : public ::testing::TestWithParam<Detection> {};

TEST_P(CharsetDetection, FromTheTypeOrTheProbe) {
  const Detection& d = GetParam();
  Server server;
  Client c(server.port(), {.terminal = d.terminal, .screen = d.screen});
  c.login("Sysop", server.sysop_password());
  EXPECT_NE(c.text().find(d.line), std::string::npos) << c.text();
  EXPECT_EQ(c.text().find("\x1b[6n") != std::string::npos, d.probed) << c.text();
}

INSTANTIATE_TEST_SUITE_P(Terminals, CharsetDetection, ::testing::ValuesIn(kDetections),
                         [](const auto& info) { return std::string(info.param.name); });

// A terminal that reports no size is asked for it; one that does not answer is taken as 80x24.
TEST(ScreenSize, AskedOfATerminalThatReportsNone) {
  Server server({.before = [](const std::filesystem::path& dir) {
    add_user(dir, "Reader", {"DIRECTORY"}, "reader-password", host::Preferences{});
  }});
  Client asked(server.port(), {.terminal = "ansi-bbs", .width = 100, .height = 30, .naws = false,
                               .screen = Screen::cp437});
  asked.login("Reader", "reader-password");
  EXPECT_NE(asked.text().find("Terminal: ansi-bbs, 100 x 30, colour, CP437."), std::string::npos)
      << asked.text();
  Client silent(server.port(), {.terminal = "ansi-bbs", .naws = false, .screen = Screen::silent});
  silent.login("Reader", "reader-password");
  EXPECT_NE(silent.text().find("Terminal: ansi-bbs, size unknown, colour, CP437."),
            std::string::npos)
      << silent.text();
  Client told(server.port(), {.terminal = "ansi-bbs", .width = 90, .height = 20,
                              .screen = Screen::cp437});
  told.login("Reader", "reader-password");
  EXPECT_NE(told.text().find("90 x 20"), std::string::npos) << told.text();
  EXPECT_EQ(told.text().find("999;999"), std::string::npos) << "a reported size needs no asking";
}

// The settings on the caller's account hold whatever the terminal says.
TEST(AccountSettings, ChosenCharsetAndColourHold) {
  struct Row {
    const char* name;
    host::Preferences prefs;
    std::string terminal;
    std::string line;
    bool probed;  // the account leaves the charset to the terminal, which says nothing
    bool colour;
  };
  const Row rows[] = {
      {"Dos", {.charset = host::Charset::cp437}, "xterm", "colour, CP437.", false, true},
      {"Uni", {.charset = host::Charset::utf8}, "ansi-bbs", "colour, UTF-8.", false, true},
      {"Mono", {.colour = host::Colour::off}, "xterm-256color", "no colour, UTF-8.", true, false},
      {"Bright", {.colour = host::Colour::on}, "dumb", ", colour, UTF-8.", false, true},
  };
  Server server({.before = [&](const std::filesystem::path& dir) {
    for (const Row& r : rows) add_user(dir, r.name, {"DIRECTORY"}, "a good password", r.prefs);
  }});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Client c(server.port(), {.terminal = r.terminal, .screen = Screen::utf8});
    c.login(r.name, "a good password");
    const std::string& all = c.text();
    const std::size_t line = all.find("Terminal: ");
    ASSERT_NE(line, std::string::npos) << all;
    EXPECT_NE(all.find(r.line, line), std::string::npos) << all;
    EXPECT_EQ(all.find("\x1b[6n") != std::string::npos, r.probed) << all;
    EXPECT_EQ(all.find("\x1b[", line) != std::string::npos, r.colour) << all;  // the menu's
  }
}

// SET at the name prompt changes the settings for the visit; at login they are kept on the
// account, and the next visit starts with them.
TEST(AccountSettings, ChosenAtTheNamePromptAndKept) {
  Server server({.before = [](const std::filesystem::path& dir) {
    add_user(dir, "Reader", {"DIRECTORY"}, "reader-password", host::Preferences{});
  }});
  {
    Client c(server.port(), {.terminal = "xterm", .screen = Screen::utf8});
    c.expect(text(HostText::name_prompt));
    c.send_line("set");
    // The menu is in colour on this terminal; its last words are plain.
    constexpr std::string_view kDone = "Enter when done:";
    const std::string menu = c.expect(kDone);
    EXPECT_NE(menu.find("Character set  automatic"), std::string::npos) << menu;
    for (const char* choice : {"1", "1", "3"}) {
      c.send_line(choice);
      c.expect(kDone);
    }
    EXPECT_NE(c.text().find("Character set  CP437"), std::string::npos) << c.text();
    EXPECT_NE(c.text().find("Paging         off"), std::string::npos) << c.text();
    c.send_line("");
    c.login("Reader", "reader-password");
    EXPECT_NE(c.text().find("colour, CP437."), std::string::npos) << c.text();
    EXPECT_NE(c.text().find(text(HostText::settings_saved)), std::string::npos) << c.text();
    EXPECT_EQ(c.text().find("\x1b[6n"), std::string::npos) << "the choice needs no probe";
  }
  // Kept on the account by the hasher, beside the visit.
  host::Preferences kept;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  do {
    std::unique_ptr<host::AccountDb> db;
    host::AccountInfo info;
    if (host::AccountDb::open(server.dir() / host::kAccountsFile, {}, &db).ok() &&
        db->find("Reader", &info).ok()) {
      kept = info.preferences;
    }
  } while (kept.charset != host::Charset::cp437 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(kept.charset, host::Charset::cp437);
  EXPECT_FALSE(kept.paging);
  Client again(server.port(), {.terminal = "xterm", .screen = Screen::utf8});
  again.login("Reader", "reader-password");
  EXPECT_NE(again.text().find("colour, CP437."), std::string::npos) << again.text();
}

// ---- What each kind of session gets and sends ------------------------------------------

void cafes(const std::filesystem::path& dir) {
  Fixture f(dir);
  f.category("Cafés");
  f.entry("Cafés", "Café Noir", "555-0001", "Crème");
  f.entry("Cafés", "Straße", "555-0002", "ß");
  f.entry("Cafés", "Tee — Haus", "555-0003", "—");
}

// A line of the plain listing as the message source lays it out, padded in characters.
std::string row(const std::string& title, int title_chars, const std::string& phone,
                const std::string& note, int note_chars) {
  return "@47@" + title + std::string(30 - title_chars, ' ') + " " + phone +
         std::string(14 - phone.size(), ' ') + " " + note + std::string(30 - note_chars, ' ') +
         "  \r\n";
}

struct Kind {
  const char* name;
  std::string terminal;
  Screen screen;
  std::string typed_name;  // "Cafés" as this terminal sends it
  std::vector<std::string> rows;
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

const Kind kKinds[] = {
    {"Utf8", "xterm", Screen::utf8, "Caf\xc3\xa9s",
     {row("Caf\xc3\xa9 Noir", 9, "555-0001", "Cr\xc3\xa8me", 5),
      row("Stra\xc3\x9f" "e", 6, "555-0002", "\xc3\x9f", 1),
      row("Tee \xe2\x80\x94 Haus", 10, "555-0003", "\xe2\x80\x94", 1)}},
    {"Cp437", "ansi-bbs", Screen::cp437, "Caf\x82s",
     {row("Caf\x82 Noir", 9, "555-0001", "Cr\x8ame", 5), row("Stra\xe1" "e", 6, "555-0002", "\xe1", 1),
      row("Tee - Haus", 10, "555-0003", "-", 1)}},
    {"Plain", "dumb", Screen::silent, "Caf\xc3\xa9s",
     {row("Caf\xc3\xa9 Noir", 9, "555-0001", "Cr\xc3\xa8me", 5),
      row("Stra\xc3\x9f" "e", 6, "555-0002", "\xc3\x9f", 1),
      row("Tee \xe2\x80\x94 Haus", 10, "555-0003", "\xe2\x80\x94", 1)}},
};

class CharsetSessions : public ::testing::TestWithParam<Kind> {};

TEST_P(CharsetSessions, ListingByteForByte) {
  const Kind& k = GetParam();
  Server server({.before = cafes});
  Client c(server.port(), {.terminal = k.terminal, .screen = k.screen});
  c.login("Sysop", server.sysop_password());
  c.send_line("s");
  c.expect(msg(39));
  c.send_line(k.typed_name);  // the name as typed in the terminal's charset selects it
  c.expect(msg(42));
  c.send_line("l");
  const std::string list = c.expect(msg(49));
  for (const std::string& r : k.rows) {
    EXPECT_NE(list.find(r), std::string::npos) << "row " << r << " in:\n" << list;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CharsetSessions, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// What a CP437 caller types is stored as UTF-8: a UTF-8 caller reads it, and finds it.
TEST(CharsetSessions, TypedInCp437ReadInUtf8) {
  Server server({.before = cafes});
  Client dos(server.port(), {.terminal = "ansi-bbs", .screen = Screen::cp437});
  dos.login("Sysop", server.sysop_password());
  for (const auto& [line, until] : std::vector<std::pair<std::string, int>>{
           {"s", 39}, {"Caf\x82s", 42}, {"a", 52}, {"Cr\x88pe Ch\x82rie", 53}, {"555-0004", 54},
           {"\x9c 2", 55}, {"yes", 57}, {"no", 42}}) {
    dos.send_line(line);
    dos.expect(msg(until));
  }
  Client modern(server.port(), {.terminal = "xterm", .screen = Screen::utf8});
  modern.login("Sysop", server.sysop_password());
  for (const auto& [line, until] : std::vector<std::pair<std::string, int>>{
           {"s", 39}, {"Caf\xc3\xa9s", 42}, {"s", 84}, {"Cr\xc3\xaape", 86}}) {
    modern.send_line(line);
    modern.expect(msg(until));
  }
  const std::string found = modern.text();
  EXPECT_NE(found.find("Cr\xc3\xaape Ch\xc3\xa9rie"), std::string::npos) << found;
  EXPECT_NE(found.find("\xc2\xa3 2"), std::string::npos) << found;  // the pound sign typed as 0x9C
}

}  // namespace
}  // namespace qorzl::nettest
