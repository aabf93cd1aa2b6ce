// The check's look below the directory's meaning: databases that fail SQLite's integrity
// check, and records filed under key columns that are not the fold of their key fields, which
// the repair files again under what the records hold.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/dirtools.h"

namespace qorzl::tools {

// Reports, one line each, every database of dir that fails SQLite's integrity check or cannot
// be read as a database: the three data files (through snap, as of its moment) and
// accounts.db when present. Returns how many; *data sets whether a data file is among them,
// *accounts whether accounts.db is.
int64_t check_integrity(const Snapshot& snap, const std::filesystem::path& dir,
                        std::ostream& report, bool* data, bool* accounts);

// For each key of the record under c (a whole record of f, read with its record) whose
// column is not the fold of its key field: each(k, fold). scratch is reused.
void misfiled_keys(DataFile f, const Snapshot::Cursor& c, std::string* scratch,
                   const std::function<void(int k, const std::string& fold)>& each);

// A record to file again under its key fields, and how the report names it.
struct Refiling {
  DataFile file = DataFile::categories;
  int32_t pos = 0;
  std::string what;  // `the category at position 1, "Doctors": key 0 "DENTISTS" is now "DOCTORS"`
};

// The records of snap whose key columns differ from their key fields and which can be filed
// again without guessing: of the right length, every text field with its NUL.
Status misfiled(Snapshot* snap, std::vector<Refiling>* out);

// Files each again under its key fields (rekey) in files (categories, entries,
// lines), inside their transactions, which it neither begins nor ends; each is named on done
// (for the report once the repair commits) and counted in *refiled. On failure the status is
// the write's, and the failed file's transaction has undone its writes.
Status refile(const std::array<btv::KeyedFile*, 3>& files, const std::vector<Refiling>& list,
              std::ostream& done, int64_t* refiled);

}  // namespace qorzl::tools
