// Moving a data directory's records and accounts from its SQLite files to a PostgreSQL
// database, for a directory that several hosts are to share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/status.h"
#include "btv/btv.h"
#include "tools/progress.h"

namespace qorzl::tools {

struct MigrateOptions {
  std::string conninfo;  // libpq's; may hold a password, which no message shows
  btv::Options files;    // the target files' fault seam
  Tally progress;        // told of the rows written of all there are
  // Test seam: sees each table's count in the target ("qorzlcat", ..., "accounts",
  // "ssh_keys") before it is compared with the source's, and may change it.
  std::function<void(std::string_view table, int64_t* counted)> recount;
};

struct MigrateSummary {
  int64_t categories = 0;
  int64_t entries = 0;
  int64_t lines = 0;  // additional-information records
  int64_t accounts = 0;
  int64_t ssh_keys = 0;
};

// Copies dir's three data files record for record (each record's bytes as they are, in the
// order of their positions, which the target numbers afresh: the records hold no position)
// and its accounts with every column (accounts.db, when dir has one; the account tables are
// made empty otherwise) into the database conninfo names, in one transaction that also makes
// the tables. Holds dir's lock throughout: Busy while a host or a writing tool holds it. A
// data file whose keys an older fold made is refused (the host refolds it at start-up).
// Refuses (Exists) a database that holds any of qorzl's tables. Before the commit each
// table's count in the target is compared with the source's; a mismatch, or any failed write
// (a record the target refuses, named by file and position), rolls everything back, so the
// database is as it was, and the status says so. dir itself is never changed; its qorzl.conf
// is left for the operator (see files_settings).
Status migrate_directory(const std::filesystem::path& dir, const MigrateOptions& options,
                         MigrateSummary* summary = nullptr);

// The lines of qorzl.conf's [files] that serve a directory from the database conninfo names:
// backend and database, the connection string without any password in it. *had_password
// (may be null) tells whether one was left out.
std::string files_settings(const std::string& conninfo, bool* had_password = nullptr);

// "3 categories, 5 entries, 2 records of additional lines, 4 accounts and 1 SSH key".
std::string migrate_counts(const MigrateSummary& summary);

}  // namespace qorzl::tools
