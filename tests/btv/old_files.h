// Keyed files as qorzl wrote them before the Unicode fold, made by hand for the tests of the
// refold: a file of this version turned back into version 1, its table file without the
// Unicode column and its key columns folded as then (ASCII letters only).
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qorzl::btv::testing {

// The fold of version 1: the bytes of a key field up to its NUL, ASCII a-z as A-Z.
inline std::string ascii_fold(std::string_view field) {
  std::string out(field.substr(0, field.find('\0')));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// Turns the keyed file at path (closed) back into version 1; "" when done, else SQLite's
// complaint.
inline std::string make_version_1(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  std::string why;
  auto check = [&](int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE && why.empty()) why = sqlite3_errmsg(db);
    return why.empty();
  };
  auto exec = [&](const std::string& sql) {
    return check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
  };
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    why = "cannot open " + path.string();
    sqlite3_close(db);
    return why;
  }
  struct Key {
    int offset, length;
  };
  std::vector<Key> keys;
  sqlite3_stmt* s = nullptr;
  if (exec("BEGIN") && check(sqlite3_prepare_v2(db, "SELECT offset, length FROM keys ORDER BY keynum", -1, &s, nullptr))) {
    while (sqlite3_step(s) == SQLITE_ROW) keys.push_back({sqlite3_column_int(s, 0), sqlite3_column_int(s, 1)});
  }
  sqlite3_finalize(s);

  struct Row {
    sqlite3_int64 pos;
    std::vector<std::string> keys;
  };
  std::vector<Row> rows;
  if (why.empty() && check(sqlite3_prepare_v2(db, "SELECT pos, rec FROM records", -1, &s, nullptr))) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string rec(static_cast<const char*>(sqlite3_column_blob(s, 1)),
                      static_cast<std::size_t>(sqlite3_column_bytes(s, 1)));
      Row r{sqlite3_column_int64(s, 0), {}};
      for (const Key& k : keys) {
        r.keys.push_back(ascii_fold(std::string_view(rec).substr(static_cast<std::size_t>(k.offset),
                                                                 static_cast<std::size_t>(k.length))));
      }
      rows.push_back(std::move(r));
    }
  }
  sqlite3_finalize(s);
  for (const Row& r : rows) {
    std::string set;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      set += (k ? ", k" : "k") + std::to_string(k) + " = ?" + std::to_string(k + 2);
    }
    if (!check(sqlite3_prepare_v2(db, ("UPDATE records SET " + set + " WHERE pos = ?1").c_str(), -1, &s, nullptr))) break;
    sqlite3_bind_int64(s, 1, r.pos);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      sqlite3_bind_blob(s, static_cast<int>(k) + 2, r.keys[k].data(), static_cast<int>(r.keys[k].size()),
                        SQLITE_TRANSIENT);
    }
    check(sqlite3_step(s));
    sqlite3_finalize(s);
  }
  if (why.empty()) {
    exec("ALTER TABLE file DROP COLUMN unicode") && exec("PRAGMA user_version = 1") && exec("COMMIT");
  }
  sqlite3_close(db);
  return why;
}

}  // namespace qorzl::btv::testing
