// The consistency check of a data directory, and the repair that removes its orphans. Each
// file is read in key order and matched against the file it refers to in the same order, so
// the check needs no memory for the records it has passed.
#include <cstddef>
#include <unordered_set>

#include "btv/fold.h"
#include "frame/records.h"
#include "host/dirlock.h"
#include "tools/dir_json.h"
#include "tools/dirtools.h"

namespace qorzl::tools {
namespace {

std::string quote(std::string_view s) { return json_quote(s); }

// A record the repair may remove, and how the report names it.
struct Removal {
  int32_t pos = 0;
  std::string what;
};

// Collects runs of equal keys in a key-ordered pass and hands on each run of two or more.
class Repeats {
 public:
  template <class Emit>
  void add(std::string_view key, int32_t pos, Emit emit) {
    if (!pos_.empty() && key == key_) {
      pos_.push_back(pos);
      return;
    }
    finish(emit);
    key_.assign(key);
    pos_.assign(1, pos);
  }
  template <class Emit>
  void finish(Emit emit) {
    if (pos_.size() > 1) emit(key_, pos_);
    pos_.clear();
  }

 private:
  std::string key_;
  std::vector<int32_t> pos_;
};

std::string positions(const std::vector<int32_t>& p) {
  std::string s;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (i > 0) s += i + 1 == p.size() ? " and " : ", ";
    s += std::to_string(p[i]);
  }
  return s;
}

class Check {
 public:
  Check(Snapshot* snap, std::ostream& report) : snap_(snap), report_(report) {}

  Status run() {
    Status s = categories();
    if (s.ok()) s = entries();
    if (s.ok()) s = lines();
    return s;
  }

  int64_t findings = 0;
  int64_t lying = 0;  // key columns that differ from their records
  std::vector<Removal> orphan_entries;   // entries without a category, of the right length
  std::vector<Removal> orphan_lines;     // lines without an entry, of the right length
  std::vector<Removal> entry_lines;      // lines whose only entries are orphan_entries

 private:
  using Cursor = Snapshot::Cursor;

  void finding(DataFile f, const std::string& text) {
    ++findings;
    report_ << Snapshot::name(f) << ": " << text << "\n";
  }

  // Reports a record of the wrong length; false for such a record.
  bool length_ok(DataFile f, const Cursor& c) {
    std::size_t want = static_cast<std::size_t>(kDataFiles[static_cast<int>(f)].reclen);
    if (c.rec().size() == want) return true;
    finding(f, "the record at position " + std::to_string(c.pos()) + " is " +
                   std::to_string(c.rec().size()) + " bytes long; this file's records are " +
                   std::to_string(want) + " (left alone by the repair)");
    return false;
  }

  // Reports key columns that are not the fold of their record's key field: lookups by that
  // key would miss the record, and the checks by key would misjudge it.
  void key_columns(DataFile f, const Cursor& c) {
    const filedef& d = kDataFiles[static_cast<int>(f)];
    for (int k = 0; k < d.nkeys; ++k) {
      btv::fold_into(&fold_, c.rec().data() + d.keys[k].offset, d.keys[k].length);
      if (fold_ != c.key(k)) {
        ++lying;
        finding(f, "the record at position " + std::to_string(c.pos()) + " is filed under key " +
                       std::to_string(k) + " " + quote(c.key(k)) + ", but its field folds to " +
                       quote(fold_) + "; lookups by that key miss it");
      }
    }
  }

  auto repeats(DataFile f, int k) {
    return [this, f, k](const std::string& key, const std::vector<int32_t>& pos) {
      finding(f, "the records at positions " + positions(pos) + " share key " +
                     std::to_string(k) + " " + quote(key) +
                     ", which must be unique (keys compare ignoring case)");
    };
  }

  Status categories() {
    Cursor c;
    Status s = snap_->cursor(DataFile::categories, 0, true, &c);
    if (!s.ok()) return s;
    Repeats rep;
    while (c.next()) {
      rep.add(c.key(), c.pos(), repeats(DataFile::categories, 0));
      if (length_ok(DataFile::categories, c)) key_columns(DataFile::categories, c);
    }
    rep.finish(repeats(DataFile::categories, 0));
    return c.status();
  }

  // Entries in category order, matched against the categories in the same order.
  Status entries() {
    Cursor e, c;
    Status s = snap_->cursor(DataFile::entries, 0, true, &e);
    if (s.ok()) s = snap_->cursor(DataFile::categories, 0, false, &c);
    if (!s.ok()) return s;
    bool more = c.next();
    while (e.next()) {
      std::string_view k = e.key();
      while (more && c.key() < k) more = c.next();
      bool whole = length_ok(DataFile::entries, e);
      if (whole) key_columns(DataFile::entries, e);
      if (more && c.key() == k) continue;
      std::string what;
      if (whole) {
        const char* r = e.rec().data();
        what = quote(field_text(r + offsetof(recnfo, recnam), sizeof(recnfo::recnam))) + " / " +
               quote(field_text(r + offsetof(recnfo, title), sizeof(recnfo::title)));
      } else {
        what = "filed under " + quote(k);
      }
      finding(DataFile::entries, "the entry at position " + std::to_string(e.pos()) + ", " +
                                     what + ", has no category: none is named " + quote(k) +
                                     " (ignoring case)");
      if (whole) {
        orphan_entries.push_back({e.pos(), "the entry " + what + " (its category does not exist)"});
        removed_entries_.insert(e.pos());
      }
    }
    if (!c.status().ok()) return c.status();
    return e.status();
  }

  // Lines in composite-key order, matched against the entries in the same order; the
  // entries' unique key is checked on the way.
  Status lines() {
    Cursor a, e;
    Status s = snap_->cursor(DataFile::lines, 0, true, &a);
    if (s.ok()) s = snap_->cursor(DataFile::entries, 1, false, &e);
    if (!s.ok()) return s;
    Repeats rep_a, rep_e;
    auto rep_lines = repeats(DataFile::lines, 0);
    auto rep_entries = repeats(DataFile::entries, 1);
    bool more = e.next();
    std::string group;  // the composite key last matched, and what it matched
    bool grouped = false, exists = false, kept = false;
    while (a.next()) {
      std::string_view k = a.key();
      rep_a.add(k, a.pos(), rep_lines);
      bool whole = length_ok(DataFile::lines, a);
      if (whole) key_columns(DataFile::lines, a);
      if (!grouped || group != k) {
        while (more && e.key() < k) {
          rep_e.add(e.key(), e.pos(), rep_entries);
          more = e.next();
        }
        exists = kept = false;
        while (more && e.key() == k) {
          rep_e.add(e.key(), e.pos(), rep_entries);
          exists = true;
          if (!removed_entries_.count(e.pos())) kept = true;
          more = e.next();
        }
        group.assign(k);
        grouped = true;
      }
      std::string what = quote(whole ? field_text(a.rec().data(), sizeof(addnfo::dupkey)) : k);
      if (!exists) {
        finding(DataFile::lines, "the lines at position " + std::to_string(a.pos()) + ", for " +
                                     what + ", belong to no entry");
        if (whole) orphan_lines.push_back({a.pos(), "the lines for " + what + " (no entry)"});
      } else if (!kept && whole) {
        entry_lines.push_back({a.pos(), "the lines for " + what + " (of a removed entry)"});
      }
    }
    while (more) {
      rep_e.add(e.key(), e.pos(), rep_entries);
      more = e.next();
    }
    rep_a.finish(rep_lines);
    rep_e.finish(rep_entries);
    if (!e.status().ok()) return e.status();
    return a.status();
  }

  Snapshot* snap_;
  std::ostream& report_;
  std::string fold_;
  std::unordered_set<int32_t> removed_entries_;
};

// Removes the records at the given positions in one transaction; the report names them only
// once they are gone.
Status remove(const std::filesystem::path& dir, DataFile which,
              const std::vector<const std::vector<Removal>*>& lists, std::ostream& report,
              int64_t* removed) {
  std::size_t n = 0;
  for (const auto* l : lists) n += l->size();
  if (n == 0) return Status::Ok();
  const filedef& d = kDataFiles[static_cast<int>(which)];
  std::unique_ptr<btv::File> f;
  Status s = btv::File::open(dir / d.name, d.reclen, {}, &f);
  if (!s.ok()) return s;
  s = f->begin();
  if (!s.ok()) return s;
  std::vector<char> buf(static_cast<std::size_t>(d.reclen));
  for (const auto* l : lists) {
    for (const Removal& r : *l) {
      if (!f->get_at(buf.data(), r.pos, 0) || !f->erase()) {
        Status e = f->failed() ? f->last_error()
                               : Status::IoError(f->name() + ": the record at position " +
                                                 std::to_string(r.pos) + " is gone");
        f->rollback();
        return e;
      }
    }
  }
  s = f->commit();
  if (!s.ok()) return s;
  for (const auto* l : lists) {
    for (const Removal& r : *l) {
      report << "removed from " << d.name << " at position " << r.pos << ": " << r.what << "\n";
    }
  }
  *removed += static_cast<int64_t>(n);
  return Status::Ok();
}

}  // namespace

Status check_directory(const std::filesystem::path& dir, bool repair, std::ostream& report,
                       CheckCounts* counts) {
  CheckCounts local;
  CheckCounts& out = counts ? *counts : local;
  out = {};
  host::DirLock lock;
  if (repair) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      return Status::NotFound(dir.string() + ": no such data directory");
    }
    Status s = host::DirLock::acquire(dir, &lock);
    if (!s.ok()) return s;
  }
  std::unique_ptr<Snapshot> snap;
  Status s = Snapshot::open(dir, &snap);
  if (!s.ok()) return s;
  Check check(snap.get(), report);
  s = check.run();
  snap.reset();  // the read transactions end before any write
  if (!s.ok()) return s;
  out.findings = check.findings;

  // Orphans are judged by the key columns, as the module finds records; when a column lies,
  // an entry that looks orphaned may have its category, so nothing is removed.
  bool refused = repair && check.lying > 0;
  if (repair && !refused) {
    s = remove(dir, DataFile::entries, {&check.orphan_entries}, report, &out.removed);
    if (!s.ok()) return s;
    int64_t entries = out.removed;
    s = remove(dir, DataFile::lines, {&check.orphan_lines, &check.entry_lines}, report,
               &out.removed);
    if (!s.ok()) {
      return Status::IoError(s.message() +
                             (entries > 0 ? "; the entries were removed, their lines not: run "
                                            "the repair again"
                                          : ""));
    }
  }

  if (out.findings == 0) {
    report << "check: the directory is consistent\n";
    return Status::Ok();
  }
  report << "check: " << out.findings << (out.findings == 1 ? " finding" : " findings");
  if (refused) {
    report << "; the repair removed nothing\n";
    return Status::Invalid(dir.string() + ": repair refused: " + std::to_string(check.lying) +
                           " key columns differ from their records, so the orphans cannot be "
                           "told; restore a backup or export and import the directory");
  }
  if (repair) {
    report << "; the repair removed " << out.removed << " records (it removes only entries "
           << "without a category and lines without an entry)";
  } else if (!check.orphan_entries.empty() || !check.orphan_lines.empty()) {
    report << "; qorzl check --repair removes the entries without a category and the lines "
              "without an entry";
  }
  report << "\n";
  return Status::Ok();
}

}  // namespace qorzl::tools
