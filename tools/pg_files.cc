// The data files' tables on PostgreSQL (see pg_files.h).
#include "tools/pg_files.h"

#include <string_view>
#include <vector>

namespace qorzl::tools {

std::string pg_table(const filedef& file) { return btv::pg::table_for(file.name); }

// Stops at the first table that fails; those already made are left to the caller's transaction to
// undo.
Status create_pg_files(btv::pg::Database& db) {
  for (const filedef& f : kDataFiles) {
    std::vector<btv::KeySpec> keys;
    for (int k = 0; k < f.nkeys; ++k) keys.push_back({f.keys[k].offset, f.keys[k].length, f.keys[k].dups});
    Status s = db.create(pg_table(f), f.reclen, keys);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

Status open_pg_files(btv::pg::Database& db, const btv::Options& options,
                     std::array<std::unique_ptr<btv::KeyedFile>, 3>* out) {
  for (std::size_t i = 0; i < out->size(); ++i) {
    const filedef& f = kDataFiles[i];
    // Each file needs its own text fields, so the shared options are copied and any texts already
    // in them dropped; otherwise one file's offsets would be applied to another's records.
    btv::Options own = options;
    own.texts.clear();
    for (const textdef& t : f.texts) own.texts.push_back({t.name, t.offset, t.size});
    // (*out)[i] matches kDataFiles[i]; after a failure the later entries stay unopened.
    Status s = db.open_file(pg_table(f), f.reclen, own, &(*out)[i]);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

}  // namespace qorzl::tools
