// What the tools' tests share: a fresh data directory without a host, whole files written and
// read, records written straight into a data file or by SQL, the files' records read back, a
// check with its report, and checks that print the failing status.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "btv/btv.h"
#include "tests/kit/status_ok.h"
#include "frame/records.h"
#include "tools/dirtools.h"
#include "tools/init.h"

namespace qorzl::test {


// A fresh temporary folder, removed with everything in it afterwards; init makes it a data
// directory unless told otherwise.
class TempDir {
 public:
  explicit TempDir(bool init = true) {
    char tmpl[] = "/tmp/qorzl-tools-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) throw std::runtime_error("cannot make a temporary folder");
    path_ = made;
    if (init) {
      Status s = tools::init_directory(path_, {});
      if (!s.ok()) throw std::runtime_error("init: " + s.message());
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The directory's export; a failed export fails the test and gives "".
inline std::string exported(const std::filesystem::path& dir,
                            tools::Format format = tools::Format::json) {
  std::ostringstream out, report;
  Status s = tools::export_directory(dir, {format}, out, report);
  EXPECT_TRUE(s.ok()) << s.message() << "\n" << report.str();
  return s.ok() ? out.str() : "";
}

template <std::size_t N>
void set(char (&field)[N], const std::string& s) {
  std::memset(field, 0, N);
  std::memcpy(field, s.data(), std::min(s.size(), N - 1));
}

inline catnfo category(const std::string& name, const std::string& key, const std::string& mod,
                       int allowad) {
  catnfo c{};
  set(c.catnam, name);
  set(c.key2see, key);
  set(c.key2use, key);
  set(c.key2mod, key);
  set(c.modnam, mod);
  c.allowad = static_cast<int16_t>(allowad);
  return c;
}

inline recnfo entry(const std::string& cat, const std::string& title, const std::string& phone,
                    const std::string& note) {
  recnfo r{};
  set(r.recnam, cat);
  set(r.dupkey, cat + kJoint + title);
  set(r.title, title);
  set(r.phone, phone);
  set(r.notemsg, note);
  return r;
}

inline addnfo lines(const std::string& cat, const std::string& title,
                    const std::vector<std::string>& l) {
  addnfo a{};
  set(a.dupkey, cat + kJoint + title);
  set(a.infol1, l.size() > 0 ? l[0] : "");
  set(a.infol2, l.size() > 1 ? l[1] : "");
  set(a.infol3, l.size() > 2 ? l[2] : "");
  set(a.infol4, l.size() > 3 ? l[3] : "");
  return a;
}

// Writes records straight into a data file, each in its own transaction, as the host would;
// no tool sees them on their way. Returns their positions.
template <class Rec>
std::vector<int32_t> insert(const std::filesystem::path& dir, const filedef& file,
                            const std::vector<Rec>& recs) {
  std::unique_ptr<btv::File> f;
  Status s = btv::File::open(dir / file.name, file.reclen, {}, &f);
  EXPECT_TRUE(s.ok()) << s.message();
  std::vector<int32_t> pos;
  if (!s.ok()) return pos;
  for (const Rec& r : recs) {
    EXPECT_TRUE(f->insert(&r)) << f->last_error().message();
    pos.push_back(f->position());
  }
  return pos;
}

// Every record of a data file in key-0 order.
template <class Rec>
std::vector<Rec> records(const std::filesystem::path& dir, const filedef& file) {
  std::unique_ptr<btv::File> f;
  Status s = btv::File::open(dir / file.name, file.reclen, {}, &f);
  EXPECT_TRUE(s.ok()) << s.message();
  std::vector<Rec> v;
  if (!s.ok()) return v;
  f->scan(0, [&](int32_t, const char* rec) {
    Rec r;
    std::memcpy(&r, rec, sizeof r);
    v.push_back(r);
  });
  return v;
}

inline std::string str(const char* field) { return field; }

// A check's result and its report.
struct Checked {
  Status status;
  tools::CheckCounts counts;
  std::string report;
};

inline Checked check(const std::filesystem::path& dir, bool repair) {
  Checked c;
  std::ostringstream out;
  c.status = tools::check_directory(dir, repair, out, &c.counts);
  c.report = out.str();
  return c;
}

// The number of lines of text holding part.
inline int lines_with(const std::string& text, const std::string& part) {
  int n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l.find(part) != std::string::npos;
  return n;
}

// Runs SQL straight on a data file, as an operator with sqlite3 could.
inline void sql(const std::filesystem::path& file, const std::string& text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

}  // namespace qorzl::test
