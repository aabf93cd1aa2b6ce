// The layout of a keyed file's database: its tables, how a file is made, how an opened file
// is recognised, and the SQL of the per-row statements.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "btv/btv.h"

namespace qorzl::btv::schema {

// Marks a database as one of ours ("QZBT" in PRAGMA application_id).
inline constexpr int32_t kApplicationId = 0x515A4254;
// PRAGMA user_version: the layout, and with it the fold of the key columns. Version 1 folded
// ASCII letters only; a file of that version is refolded when opened for writing.
inline constexpr int kFirstVersion = 1;
inline constexpr int kVersion = 2;
inline constexpr int kMaxKeys = 8;
inline constexpr int kMaxReclen = 65536;

struct Layout {
  int reclen = 0;
  std::vector<KeySpec> keys;
  int version = kVersion;
  std::string unicode;  // the Unicode data the key columns were folded with; "" in version 1
};

// Why the key columns of a file of this layout are not this host's fold ("fold version 1,
// ASCII letters only"); empty when they are.
std::string stale_fold(const Layout& layout);

// What is wrong with a record length and key definitions; empty when nothing is.
std::string layout_fault(const Layout& layout);

// Reads and checks the layout of an opened database; refuses a database that is not a keyed
// record file, or one of a version this host does not read, naming path and the reason.
Status read_layout(sqlite3* db, const std::string& path, Layout* out);

// The column holding key k's folded bytes, and the index ordering it by (key, pos).
std::string key_column(int k);
std::string key_index(int k);

// Statement texts. Every row statement selects (pos, key, rec) so one reader serves them all,
// then the columns of keys 0 to nkeys - 1, which a read compares with its record; the
// key-only ones stop at (pos, key) and are answered from the index alone.
inline constexpr int kFirstKeyColumn = 3;
std::string select_equal(int k, bool with_rec, int nkeys = 0);  // ?1 key
std::string select_greater(int k, bool or_equal, int nkeys = 0);  // ?1 key
std::string select_first(int k, bool with_rec, int nkeys = 0);
std::string select_next_equal(int k, int nkeys = 0);  // ?1 key, ?2 pos
std::string select_at(int k, int nkeys = 0);          // ?1 pos
std::string select_scan(int k);
std::string insert_record(int nkeys);  // ?1 rec, ?2.. keys
std::string update_record(int nkeys);  // ?1 rec, ?2.. keys, then pos
inline constexpr const char* kDeleteRecord = "DELETE FROM records WHERE pos = ?1";
inline constexpr const char* kCountRecords = "SELECT count(*) FROM records";

// The name SQLite gives the failed CHECK when an insert would pass the last position.
inline constexpr const char* kPositionLimit = "position_limit";

}  // namespace qorzl::btv::schema
