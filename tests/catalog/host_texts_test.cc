// The host's texts: host.msg checked against the host's schema with every fault named by file
// and line, the built-in copy, the loader's choice between DIR/host.msg and the built-in, and
// rendering with values for colour and plain terminals.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <regex>

#include "catalog_testing.h"
#include "host/host_texts.h"

namespace qorzl::test {
namespace {

namespace fs = std::filesystem;
using host::Catalog;
using host::Fault;
using host::HostText;
using host::HostTexts;

// Reads the file from the source tree that QORZL_SOURCE_DIR names at build time. read_file gives
// an empty string when the file cannot be opened, so a missing host.msg shows up in the callers as
// differing or faulty text, not as an open error.
std::string shipped_host_source() {
  return read_file(fs::path(QORZL_SOURCE_DIR) / "messages" / "host.msg");
}

// A valid host source: line 1 a comment, then `head` from line 2, then one line per entry of
// the table except those in `drop`.
std::string host_source_with(std::string_view head, std::set<int> drop = {}) {
  std::string s = "# test host texts\n";
  s += head;
  if (!head.empty() && head.back() != '\n') s += '\n';
  // An entry's text is nothing but its conversions, so one that takes no values becomes {} and
  // renders as an empty string. The directory tests below use this to tell a text of the file from
  // a built-in one.
  for (const host::HostTextSig& t : host::kHostTextTable) {
    int n = host::number_of(t.text);
    if (drop.count(n)) continue;
    s += std::to_string(n) + " " + std::string(t.name) + " {" + conversions_for(t.values) + "}\n";
  }
  return s;
}

struct HostFaultCase {
  const char* name;
  std::string head;    // placed at line 2
  std::set<int> drop;  // entries left out
  int line;            // 0: the last line of the source
  // With 0 the test compares only the file and line prefix and expects no entry part in it.
  int entry;
  const char* reason;  // a substring of the reason
};

const HostFaultCase kHostFaults[] = {
    {"missing_entry", "", {14}, 0, 14, "missing (the host prints it)"},
    {"missing_last", "", {41}, 0, 41, "missing (the host prints it)"},
    {"unknown_number", "99 EXTRA {x}", {}, 2, 99, "unknown number 99 (entries are 1 to "},
    {"number_zero", "0 ZERO {x}", {}, 2, 0, "unknown number 0"},
    {"conversion_not_given", "14 PASSWORD_PROMPT {Password for %s: }", {14}, 2, 14,
     "the message passes 0 values"},
    {"one_conversion_too_many", "4 TERMINAL {%s %s %s %s %s}", {4}, 2, 4,
     "%s is conversion 5 but the message passes 4 values"},
    {"wrong_type_number_for_name", "3 WELCOME {Welcome to %d.}", {3}, 2, 3,
     "%d is conversion 1 but value 1 is a text (%s)"},
    {"wrong_type_short_for_size", "5 SIZE {%d x %ld}", {5}, 2, 5, "a 32-bit number (%ld)"},
    {"conversion_in_the_note", "31 SETTINGS_NOTE {%d}", {31}, 2, 31, "the message passes 0 values"},
    {"line_break_in_more_prompt", "30 MORE_PROMPT {More?\n(Y/N)}", {30}, 2, 30,
     "a one-line text"},
    {"escaped_break_in_word", "8 COLOUR {col\\nour}", {8}, 2, 8, "a one-line text"},
    {"fault_on_a_later_line", "32 SETTINGS_MENU {\n%s\n%s\n%s %s}", {32}, 5, 32,
     "the message passes 3 values"},
    {"repeated", "1 FULL {a}\n1 FULL {b}", {1}, 3, 1, "repeated number (first at line 2)"},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure;
// without it the struct would appear as raw bytes.
void PrintTo(const HostFaultCase& c, std::ostream* os) { *os << c.name; }

class HostFaultTable : public ::testing::TestWithParam<HostFaultCase> {};

TEST_P(HostFaultTable, NamesFileLineAndEntry) {
  const HostFaultCase& c = GetParam();
  std::string source = host_source_with(c.head, c.drop);
  HostTexts t;
  Status s = HostTexts::parse(source, "host.msg", &t);
  ASSERT_EQ(s.code(), Status::Code::invalid) << s.ToString();
  // For a missing entry the empty head adds no line, so the source has one comment line plus the
  // table less one entry: its last line number equals the size of the table.
  int line = c.line == 0 ? last_line(source) : c.line;
  std::string prefix = "host.msg:" + std::to_string(line) + ": ";
  if (c.entry != 0) prefix += "entry " + std::to_string(c.entry) + ": ";
  // Several faults would be joined by line breaks in one message, so a message without one holds a
  // single fault.
  EXPECT_EQ(s.message().find('\n'), std::string::npos) << "more than one fault:\n"
                                                       << s.message();
  EXPECT_EQ(s.message().substr(0, prefix.size()), prefix) << s.message();
  EXPECT_NE(s.message().find(c.reason), std::string::npos) << s.message();
  // The built-in texts have an empty origin, so this shows that the failed parse left t on them.
  EXPECT_EQ(t.origin(), "") << "a faulty source replaced the texts";
}

// The row's name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(HostTexts, HostFaultTable, ::testing::ValuesIn(kHostFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostSchema, ModuleSourceIsNotAHostSource) {
  std::vector<Fault> faults;
  // Many entries break the host's schema at once, so the test looks for one expected line in the
  // whole list and does not count faults. Entry 89 is chosen because it stands on the last line
  // and its number is beyond the host's table.
  Catalog::parse(source_with(""), "qorzl.msg", &faults, host::host_schema());
  EXPECT_NE(faults_text(faults).find("qorzl.msg:" + std::to_string(last_line(source_with(""))) +
                                     ": entry 89: unknown number 89 (entries are 1 to " +
                                     std::to_string(std::size(host::kHostTextTable)) + ")"),
            std::string::npos)
      << faults_text(faults);
}

// The compiled form follows the schema it is read with, so one catalogue's file is never
// taken for another's.
TEST(HostSchema, CompiledFormIsCheckedAgainstItsSchema) {
  Catalog c = Catalog::parse(shipped_host_source(), "host.msg", nullptr, host::host_schema());
  Catalog back;
  ASSERT_TRUE(Catalog::decode(c.encode(), "host.mcv", &back, host::host_schema()).ok());
  EXPECT_EQ(back.render(30, {}, false), "More? (Y)es, (N)o, (C)ontinuous");
  // Without a schema argument decode checks against the module's schema. The same bytes that were
  // just accepted must now be reported as corrupt.
  Status s = Catalog::decode(c.encode(), "host.mcv", &back);
  EXPECT_EQ(s.code(), Status::Code::corrupt) << s.ToString();
}

TEST(HostTexts, BuiltInCopyIsTheShippedFile) {
  // The sources are compared byte for byte, so an edit to host.msg alone, even to a comment in it,
  // fails here until the built-in copy matches.
  EXPECT_EQ(host::default_host_source(), shipped_host_source());
}

TEST(HostTexts, ShippedFileHasEveryEntryUnderItsName) {
  std::vector<Fault> faults;
  Catalog c = Catalog::parse(shipped_host_source(), "host.msg", &faults, host::host_schema());
  ASSERT_TRUE(faults.empty()) << faults_text(faults);
  for (const host::HostTextSig& t : host::kHostTextTable) {
    auto it = c.entries().find(host::number_of(t.text));
    // This must stop the test, since the next line dereferences the iterator.
    ASSERT_NE(it, c.entries().end()) << t.name;
    EXPECT_EQ(it->second.name, t.name);
  }
}

// The texts the front end sent before they moved into host.msg, composed as it composes them.
TEST(HostTexts, ShippedTextsComposeTheTerminalLineAndGreeting) {
  HostTexts t;
  auto word = [&](HostText w) { return t.text(w, false); };
  EXPECT_EQ(t.render(HostText::welcome, false, "Phone directory"),
            "\r\nWelcome to Phone directory.\r\n");
  // The size is rendered first, from two 32-bit numbers, and its result "80 x 24" goes in as one
  // of the four texts the terminal line takes. That lets the unknown_size wording fill the same
  // place below.
  EXPECT_EQ(t.render(HostText::terminal, false, "xterm", t.render(HostText::size, false, 80L, 24L),
                     word(HostText::colour), word(HostText::utf8)),
            "Terminal: xterm, 80 x 24, colour, UTF-8.\r\n");
  EXPECT_EQ(t.render(HostText::terminal, false, word(HostText::unknown_terminal),
                     word(HostText::unknown_size), word(HostText::no_colour),
                     word(HostText::cp437)),
            "Terminal: unknown, size unknown, no colour, CP437.\r\n");
  EXPECT_EQ(word(HostText::name_prompt),
            "\r\nName (NEW for a new account, SET for terminal settings): ");
  EXPECT_EQ(word(HostText::more_prompt), "More? (Y)es, (N)o, (C)ontinuous");
}

TEST(HostTexts, SettingsMenuShowsTheValuesInColourOrPlain) {
  HostTexts t;
  std::string plain = t.render(HostText::settings_menu, false, "automatic", "on", "off");
  std::string colour = t.render(HostText::settings_menu, true, "automatic", "on", "off");
  EXPECT_NE(plain.find("  1  Character set  automatic\r\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("  2  Colour         on\r\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("  3  Paging         off\r\n"), std::string::npos) << plain;
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // The colour form sets bold cyan before the menu number and returns to normal-weight white after
  // it.
  EXPECT_NE(colour.find("\x1b[1;36m1\x1b[22;37m"), std::string::npos);
  // Taking the colour sequences out must leave exactly the plain form, so colour may not change a
  // character, a space or the alignment of the columns.
  EXPECT_EQ(std::regex_replace(colour, std::regex("\x1b\\[[0-9;]*m"), ""), plain);
  EXPECT_EQ(t.text(HostText::settings_note, false),
            "These hold for this visit and are kept on your account when you log in.\r\n");
}

TEST(HostTexts, ValuesAreShownAsTheCharactersTheyHold) {
  HostTexts t;
  // Each piece would mean something in a message source: a conversion, a colour code, a doubled
  // bar, an escape, braces, and a raw ESC byte. As a value it must pass through unread, even with
  // colour on.
  std::string name = "50%s |12red || \\e {x}\x1b";
  EXPECT_EQ(t.render(HostText::welcome, true, name), "\r\nWelcome to " + name + ".\r\n");
  // The view is 8 bytes long, 3 for "cut", 1 for the NUL and 4 for "here", yet the shown value
  // ends at the NUL.
  EXPECT_EQ(t.render(HostText::welcome, false, std::string_view("cut\0here", 8)),
            "\r\nWelcome to cut.\r\n");
  // Sizes are 32-bit: a terminal may report up to 65535 columns.
  EXPECT_EQ(t.render(HostText::size, false, 65535L, 40000L), "65535 x 40000");
}

TEST(HostTexts, TextTakingValuesRendersWithNonePlaced) {
  HostTexts t;
  // text() passes no values, so the %s leaves nothing behind and the words around it stay.
  EXPECT_EQ(t.text(HostText::welcome, false), "\r\nWelcome to .\r\n");
}

class HostTextsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qorzl-hosttexts-XXXXXX").string();
    // mkdtemp writes the directory's final name over the X's in place, so it needs the string's
    // writable buffer, and dir_ can be set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(HostTextsDir, WithoutHostMsgTheBuiltInTextsServe) {
  HostTexts t;
  Status s = HostTexts::load(dir_, &t);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(t.origin(), "");
  // The shipped text has a line break right after its opening brace and another before the closing
  // one; both are part of the text and come out as CR LF.
  EXPECT_EQ(t.text(HostText::goodbye, false), "\r\nGoodbye.\r\n");
}

TEST_F(HostTextsDir, TheDirectorysHostMsgIsPreferred) {
  std::string edited = shipped_host_source();
  const std::string_view shipped = "29 GOODBYE {\nGoodbye.\n}";
  std::size_t at = edited.find(shipped);
  // The search string must match the shipped file exactly, so a change to the GOODBYE entry there
  // has to be repeated here. Stopping matters: replace would throw on npos.
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, shipped.size(), "29 GOODBYE {|12Auf Wiedersehen.}");
  write_file(dir_ / "host.msg", edited);
  HostTexts t;
  Status s = HostTexts::load(dir_, &t);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(t.origin(), (dir_ / "host.msg").string());
  EXPECT_EQ(t.text(HostText::goodbye, false), "Auf Wiedersehen.");
  // The code |12 turns into bold red when colour is on and vanishes when it is off, as the check
  // above shows.
  EXPECT_EQ(t.text(HostText::goodbye, true), "\x1b[1;31mAuf Wiedersehen.");
  EXPECT_EQ(t.text(HostText::login_incorrect, false), "Login incorrect.\r\n");
}

// A directory's copy made before the later entries existed still serves: those come from the
// built-in texts, and one the file holds is the file's.
TEST_F(HostTextsDir, ACopyWithoutTheLaterEntriesTakesTheBuiltInOnes) {
  std::set<int> later;
  for (const host::HostTextSig& t : host::kHostTextTable) {
    // The set is taken from the table's own flag, so an entry newly marked as added later is
    // covered without touching this test.
    if (t.added_later) later.insert(host::number_of(t.text));
  }
  ASSERT_FALSE(later.empty());
  const HostTexts builtin;
  write_file(dir_ / "host.msg", host_source_with("", later));
  HostTexts t;
  ASSERT_TRUE(HostTexts::load(dir_, &t).ok());
  EXPECT_EQ(t.origin(), (dir_ / "host.msg").string());
  for (int n : later) {
    const auto text = static_cast<HostText>(n);
    EXPECT_EQ(t.text(text, false), builtin.text(text, false)) << n;
    // A built-in text that is not empty is what gives the empty result at the end of this test its
    // meaning.
    EXPECT_NE(t.text(text, false), "") << n;
  }
  EXPECT_EQ(t.text(HostText::goodbye, false), "");  // the file's own, empty in this source

  // One later entry now goes back into the file while the others stay out, and the same t is
  // loaded again over its earlier texts.
  const int one = *later.begin();
  std::set<int> rest = later;
  rest.erase(one);
  write_file(dir_ / "host.msg", host_source_with("", rest));
  ASSERT_TRUE(HostTexts::load(dir_, &t).ok());
  // The file's version is only conversions, so the empty result proves it won over the built-in
  // text. This relies on the lowest later entry taking at most one value: with two, the space
  // between the conversions would remain.
  EXPECT_EQ(t.text(static_cast<HostText>(one), false), "");
}

TEST_F(HostTextsDir, FaultyHostMsgIsRefusedAndChangesNothing) {
  // Entry 20 must be one that is not marked as added later; a later one would be filled from the
  // built-in texts and give no fault.
  std::string source = host_source_with("3 WELCOME {Welcome to %d.}", {3, 20});
  write_file(dir_ / "host.msg", source);
  HostTexts t;
  Status s = HostTexts::load(dir_, &t);
  ASSERT_EQ(s.code(), Status::Code::invalid);
  std::string file = (dir_ / "host.msg").string();
  // The message is compared whole: the full path on each line, faults in line order, a line break
  // between them and none at the end.
  EXPECT_EQ(s.message(), file + ":2: entry 3: %d is conversion 1 but value 1 is a text (%s)\n" +
                             file + ":" + std::to_string(last_line(source)) +
                             ": entry 20: missing (the host prints it)");
  EXPECT_EQ(t.origin(), "");
  EXPECT_EQ(t.render(HostText::welcome, false, "x"), "\r\nWelcome to x.\r\n");
}

TEST_F(HostTextsDir, UnreadableHostMsgIsAnError) {
  // A directory in the file's place exists but cannot be read as a file, and this holds even when
  // the tests run as root, where permission bits would not stop the read.
  fs::create_directory(dir_ / "host.msg");
  HostTexts t;
  Status s = HostTexts::load(dir_, &t);
  // Only an absent host.msg leads to the built-in texts; one that is present but unreadable must
  // fail.
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("host.msg"), std::string::npos) << s.message();
}

}  // namespace
}  // namespace qorzl::test
