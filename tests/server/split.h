// Test helper: the ways to cut one byte stream into reads, for split-invariance checks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qorzl::server::testing {

// The whole stream in one read, then every cut into two reads, then one byte per read.
inline std::vector<std::vector<std::string>> all_splits(std::string_view s) {
  std::vector<std::vector<std::string>> out;
  out.push_back({std::string(s)});
  for (std::size_t i = 1; i < s.size(); ++i) {
    out.push_back({std::string(s.substr(0, i)), std::string(s.substr(i))});
  }
  std::vector<std::string> bytes;
  for (char c : s) bytes.emplace_back(1, c);
  out.push_back(bytes);
  return out;
}

// Names a split in a failure message: the read sizes.
inline std::string describe(const std::vector<std::string>& reads) {
  std::string d = "reads of";
  for (const auto& r : reads) d += " " + std::to_string(r.size());
  return d;
}

// Escapes bytes for failure messages.
inline std::string visible(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string v;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      v += static_cast<char>(c);
    } else {
      v += "\\x";
      v += hex[c >> 4];
      v += hex[c & 15];
    }
  }
  return v;
}

}  // namespace qorzl::server::testing
