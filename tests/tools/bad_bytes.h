// A directory holding bytes that are not UTF-8 in each kind of text field, as a terminal set
// to CP437 or Latin-1 leaves them, beside records that are clean.
#pragma once

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/tools/tools_test.h"

namespace qorzl::test {

inline const std::string R = "\xef\xbf\xbd";  // U+FFFD

struct BadBytes {
  std::vector<int32_t> cats, ents, adds;  // positions, in the order put
};

// Bad records: categories 0 (catnam, a CP437 e-acute) and 1 (key2mod, modnam); entries 0
// (recnam and its composite key), 1 (the category's name in other letters, a Latin-1 title),
// 2 (an overlong phone, a note past U+10FFFF); lines 0 (their key only), 1 (key and infol1),
// 2 (a surrogate in infol4). Category 2 and entry 3 are clean. put(file, records) writes them
// on either back end and returns their positions.
template <class Put>
BadBytes put_bad_bytes_with(Put put) {
  catnfo doctors = category("Doctors", "DIRECTORY", "M\x81ller", 1);
  set(doctors.key2mod, "ED\xff");
  BadBytes b;
  b.cats = put(kCategoryFile,
               std::vector<catnfo>{category("Caf\x82", "DIRECTORY", "Mo", 1), doctors,
                                   category("Plumbers", "DIRECTORY", "Pat", 0)});
  b.ents = put(kEntryFile,
               std::vector<recnfo>{entry("Caf\x82", "Adams", "1", ""),
                                   entry("CAF\x82", "B\xe9ker", "2", ""),
                                   entry("Doctors", "Zed", "5\xc0\xaf", "n\xf4\x90\x80\x80"),
                                   entry("Plumbers", "Pipe", "3", "")});
  b.adds = put(kAddFile,
               std::vector<addnfo>{lines("caf\x82", "adams", {"ok"}),
                                   lines("Caf\x82", "B\xe9ker", {"l\xff"}),
                                   lines("Doctors", "Zed", {"", "", "", "\xed\xa0\x80"})});
  return b;
}

inline BadBytes put_bad_bytes(const std::filesystem::path& dir) {
  return put_bad_bytes_with(
      [&dir](const filedef& file, const auto& recs) { return insert(dir, file, recs); });
}

// The record at pos of a data file.
template <class Rec>
Rec read_at(const std::filesystem::path& dir, const filedef& file, int32_t pos) {
  std::unique_ptr<btv::File> f;
  Status s = btv::File::open(dir / file.name, file.reclen, {}, &f);
  EXPECT_TRUE(s.ok()) << s.message();
  Rec r{};
  if (s.ok()) {
    EXPECT_TRUE(f->get_at(&r, pos, 0)) << file.name << " has no record at " << pos;
  }
  return r;
}

}  // namespace qorzl::test
