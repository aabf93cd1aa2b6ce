// Damage made straight in a keyed file's SQLite database, as a disk fault, a crash or an
// operator with sqlite3 could leave it: a record's bytes and key columns rewritten as a test
// says, the schema's length check ignored; or a page of any database overwritten.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qorzl::test {

// One stored row: the record's bytes and its key columns k0, k1 ...
struct StoredRow {
  std::string rec;
  std::vector<std::string> keys;
};

// The position of the first record whose key column k holds folded (the key's bytes as
// stored: ASCII letters upper case); 0 when there is none.
inline int32_t stored_position(const std::filesystem::path& file, int k, const std::string& folded) {
  sqlite3* db = nullptr;
  int32_t pos = 0;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    std::string q = "SELECT pos FROM records WHERE k" + std::to_string(k) + " = ?1 ORDER BY pos";
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &s, nullptr) == SQLITE_OK) {
      sqlite3_bind_blob(s, 1, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW) pos = sqlite3_column_int(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  EXPECT_NE(pos, 0) << file << ": no record filed under key " << k << " " << folded;
  return pos;
}

// Reads the row at pos of the file, lets edit change it and writes it back, past the schema's
// checks. A reader with a connection open sees the change at its next read.
inline void damage_row(const std::filesystem::path& file, int32_t pos,
                       const std::function<void(StoredRow&)>& edit) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK) << file;
  sqlite3_busy_timeout(db, 10000);
  sqlite3_exec(db, "PRAGMA ignore_check_constraints = ON", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM records WHERE pos = ?1", -1, &s, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_bind_int(s, 1, pos);
  StoredRow row;
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW) << file << ": no record at position " << pos;
  // Columns: pos, rec, k0, k1 ...
  auto bytes = [s](int i) {
    const char* p = static_cast<const char*>(sqlite3_column_blob(s, i));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  };
  row.rec = bytes(1);
  for (int i = 2; i < sqlite3_column_count(s); ++i) row.keys.push_back(bytes(i));
  sqlite3_finalize(s);
  edit(row);
  std::string q = "UPDATE records SET rec = ?1";
  for (std::size_t k = 0; k < row.keys.size(); ++k) {
    q += ", k" + std::to_string(k) + " = ?" + std::to_string(k + 2);
  }
  q += " WHERE pos = " + std::to_string(pos);
  ASSERT_EQ(sqlite3_prepare_v2(db, q.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_bind_blob(s, 1, row.rec.data(), static_cast<int>(row.rec.size()), SQLITE_TRANSIENT);
  for (std::size_t k = 0; k < row.keys.size(); ++k) {
    sqlite3_bind_blob(s, static_cast<int>(k) + 2, row.keys[k].data(),
                      static_cast<int>(row.keys[k].size()), SQLITE_TRANSIENT);
  }
  EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// The usual damages. Bytes from..to (a text field, and the reserved bytes after it for a
// reader that would run on) made letters, so no NUL is left among them.
inline void unterminate(StoredRow& row, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < row.rec.size(); ++i) row.rec[i] = 'Q';
}
inline void resize(StoredRow& row, std::size_t n) { row.rec.resize(n, 'Q'); }
inline void refile(StoredRow& row, std::size_t k, const std::string& folded) {
  row.keys.at(k) = folded;
}

}  // namespace qorzl::test

namespace qorzl::test {

// Overwrites the root page of a table or index of an SQLite database (closed, its log folded
// in) with 0xFF bytes, as a failing disk could: SQLite's integrity check finds it.
inline void break_page(const std::filesystem::path& file, const std::string& object) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK) << file;
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT rootpage, (SELECT page_size FROM pragma_page_size) "
                               "FROM sqlite_schema WHERE name = ?1",
                               -1, &s, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_bind_text(s, 1, object.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW) << file << ": no " << object;
  const long page = sqlite3_column_int(s, 0), size = sqlite3_column_int(s, 1);
  sqlite3_finalize(s);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::FILE* f = std::fopen(file.c_str(), "r+b");
  ASSERT_NE(f, nullptr) << file;
  std::fseek(f, (page - 1) * size, SEEK_SET);
  const std::string garbage(static_cast<std::size_t>(size), '\xFF');
  EXPECT_EQ(std::fwrite(garbage.data(), 1, garbage.size(), f), garbage.size());
  std::fclose(f);
}

}  // namespace qorzl::test
