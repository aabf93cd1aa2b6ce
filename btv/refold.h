// Refolding a file whose key columns an older fold made: when such a file is opened for
// writing, every key column is recomputed from its record, all in one transaction.
#pragma once

#include <sqlite3.h>

#include <string>

#include "btv/btv.h"
#include "btv/schema.h"

namespace qorzl::btv::schema {

// Recomputes the key columns of every record of db (the file at path, whose layout is read
// into *layout and stale, see stale_fold) with this host's fold, and marks the file as folded
// so, all in one transaction; *layout then says so too. options.fault is asked with op
// "refold" before the commit. On success *note receives one line for the console naming the
// file, the old fold, the records read and refiled, and the unique keys that more than one
// record holds now. On failure the file is as it was and the status names path and reason.
// One pass over the file, in batches; records whose keys do not change are not written.
Status refold(sqlite3* db, const std::string& path, const Options& options, Layout* layout,
              std::string* note);

}  // namespace qorzl::btv::schema
