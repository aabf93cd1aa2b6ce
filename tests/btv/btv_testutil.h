// Helpers for the keyed-file tests: a scratch directory, a status check that prints the
// status, and records shaped like the directory's entry file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "btv/btv.h"
#include "tests/kit/status_ok.h"

// Checks a Status and prints its message, not just "false", when it fails.

namespace qorzl::btv::testing {

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qorzl-btv-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The entry file's shape: key 0 the category name (duplicates), key 1 the composite key
// (none). kLooseKey1 is key 1 allowing duplicates, for the cases that put some in it: on
// PostgreSQL a key without duplicates refuses them.
inline constexpr int kReclen = 200;
inline constexpr KeySpec kKey0{0, 31, true};
inline constexpr KeySpec kKey1{31, 65, false};
inline constexpr KeySpec kLooseKey1{31, 65, true};
inline constexpr int kTagOffset = 96;  // a text naming the record, for the tests to find it by
inline constexpr int kTagLength = 31;

struct Rec {
  char bytes[kReclen];
};

// A record with key field texts given as raw bytes: a key may carry leftovers after its NUL.
// Every other byte is 0x5A, so a stray read beyond a NUL would see letters.
inline Rec make_rec(std::string_view tag, std::string_view k0, std::string_view k1) {
  Rec r;
  std::memset(r.bytes, 0x5A, sizeof r.bytes);
  auto put = [&](int off, int len, std::string_view v) {
    std::memset(r.bytes + off, 0, static_cast<std::size_t>(len));
    std::memcpy(r.bytes + off, v.data(), std::min<std::size_t>(v.size(), static_cast<std::size_t>(len)));
  };
  put(kKey0.offset, kKey0.length, k0);
  put(kKey1.offset, kKey1.length, k1);
  put(kTagOffset, kTagLength, tag);
  return r;
}

inline std::string tag_of(const Rec& r) { return std::string(r.bytes + kTagOffset); }

// A key buffer of the key's full size holding raw bytes, leftovers included.
inline std::string key_buf(std::string_view bytes, int length = 65) {
  std::string k(static_cast<std::size_t>(length) + 1, '\0');
  std::memcpy(k.data(), bytes.data(), std::min(bytes.size(), k.size()));
  return k;
}

inline Status make_entry_file(const std::filesystem::path& p) {
  return create(p, kReclen, {kKey0, kKey1});
}

inline std::unique_ptr<File> open_file(const std::filesystem::path& p, const Options& o = {}) {
  std::unique_ptr<File> f;
  Status s = File::open(p, kReclen, o, &f);
  if (!s.ok()) ADD_FAILURE() << s.ToString();
  return f;
}

// Inserts records in one transaction and gives their positions.
inline std::vector<int32_t> insert_all(KeyedFile& f, const std::vector<Rec>& recs) {
  std::vector<int32_t> pos;
  EXPECT_OK(f.begin());
  for (const Rec& r : recs) {
    EXPECT_TRUE(f.insert(&r)) << f.last_error().ToString();
    pos.push_back(f.position());
  }
  EXPECT_OK(f.commit());
  return pos;
}

// Tags of every record in key order.
inline std::vector<std::string> tags_in_order(KeyedFile& f, int keynum) {
  std::vector<std::string> tags;
  Status s = f.scan(keynum, [&](int32_t, const char* rec) { tags.emplace_back(rec + kTagOffset); });
  EXPECT_TRUE(s.ok()) << s.ToString();
  return tags;
}

}  // namespace qorzl::btv::testing
