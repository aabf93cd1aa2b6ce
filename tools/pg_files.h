// The directory's three data files as tables of a PostgreSQL database: their names there, the
// one function that makes them (for every tool that puts a directory on a server) and the one
// that opens them.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "base/status.h"
#include "btv/keyed.h"
#include "btv/pg.h"
#include "frame/records.h"

namespace qorzl::tools {

// A data file's table (btv::pg::table_for: "qorzlcat.dat" is the table qorzlcat_dat).
std::string pg_table(const filedef& file);

// Makes the three tables with kDataFiles' record lengths and keys, in the order of
// kDataFiles. Inside db's open transaction they are made in it (so they go with its
// rollback); otherwise each in one of its own. Exists, naming the table, when one is there.
Status create_pg_files(btv::pg::Database& db);

// Opens the three, in the order of kDataFiles, each with its text fields (a record whose text
// has no NUL reads as damaged, as on SQLite). On failure the status names the table.
Status open_pg_files(btv::pg::Database& db, const btv::Options& options,
                     std::array<std::unique_ptr<btv::KeyedFile>, 3>* out);

}  // namespace qorzl::tools
