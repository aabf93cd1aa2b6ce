// Helpers for the catalogue tests: a complete, valid message source to vary one entry at a
// time, values of the kinds a message takes, fault lists printed whole on failure, and whole
// files read and written.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "frame/msgtab.h"
#include "host/catalog.h"

namespace qorzl::test {

// One conversion per value of the message, in order ("%d %ld %s").
inline std::string conversions_for(std::string_view kinds) {
  std::string t;
  for (char k : kinds) {
    if (!t.empty()) t += ' ';
    t += k == 'd' ? "%d" : k == 'l' ? "%ld" : "%s";
  }
  return t;
}

// A valid source: line 1 a comment, then `head` (which therefore starts on line 2), then one
// line per entry 2, 3 and 7..89 except those in `drop`.
inline std::string source_with(std::string_view head, std::set<int> drop = {}) {
  std::string s = "# test source\n";
  s += head;
  if (!head.empty() && head.back() != '\n') s += '\n';
  for (int n : {2, 3}) {
    if (!drop.count(n)) s += std::to_string(n) + (n == 2 ? " MODKEY {DIRECTORY}\n" : " OPKEY {DIROP}\n");
  }
  for (const msgsig& m : kMessageTable) {
    if (drop.count(m.msgno)) continue;
    s += std::to_string(m.msgno) + " MSG" + std::to_string(m.msgno) + " {" +
         conversions_for(m.values) + "}\n";
  }
  return s;
}

// The number of the last line of a source (a final line break ends it, starts none).
inline int last_line(const std::string& s) {
  int n = 1;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) n += s[i] == '\n';
  return n;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string faults_text(const std::vector<host::Fault>& faults) {
  std::string out;
  for (const host::Fault& f : faults) out += "  " + f.str() + "\n";
  return out;
}

// Parses a source that must be free of faults.
inline host::Catalog parse_clean(std::string_view source) {
  std::vector<host::Fault> faults;
  host::Catalog c = host::Catalog::parse(source, "test.msg", &faults);
  EXPECT_TRUE(faults.empty()) << faults_text(faults);
  return c;
}

inline detail::msgvalue num(int32_t v, char kind = 'd') { return {kind, v, nullptr}; }
inline detail::msgvalue txt(const char* s) { return {'s', 0, s}; }

}  // namespace qorzl::test
