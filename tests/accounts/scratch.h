// Test helpers: a temporary folder removed afterwards, a status and settings printed when a
// check fails, and a plain SQLite connection standing in for another program.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/status.h"
#include "tests/kit/status_ok.h"
#include "host/preferences.h"

namespace qorzl::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qorzl-acct-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A connection of its own to a database file, as another program (the sqlite3 shell) holds
// one. It waits for no lock: what it cannot do at once fails.
class OtherConnection {
 public:
  explicit OtherConnection(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error(file.string() + ": cannot be opened: " + sqlite3_errmsg(db_));
    }
  }
  ~OtherConnection() { sqlite3_close_v2(db_); }
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;

  ::testing::AssertionResult exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    const std::string why = err ? err : "";
    sqlite3_free(err);
    if (rc == SQLITE_OK) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << sql << ": " << why;
  }
  // The first column of the first row of sql as text; "" when there is no row.
  std::string value(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace qorzl::testing

namespace qorzl::host {

// Settings as failures print them: "charset utf8, colour auto, paging on".
inline void PrintTo(const Preferences& p, std::ostream* os) { *os << describe(p); }

}  // namespace qorzl::host

