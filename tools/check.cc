// The consistency check of a data directory, and the repair that refiles records under the
// keys they hold, removes its orphans and rewrites text that is not UTF-8. Each file is read in key order and matched against the
// file it refers to in the same order, so the check needs no memory for the records it has
// passed, beyond the few whose text it will rewrite.
#include <array>
#include <cstddef>
#include <iterator>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <libpq-fe.h>

#include "btv/fold.h"
#include "btv/ops.h"
#include "btv/pg_sql.h"
#include "frame/records.h"
#include "host/dirlock.h"
#include "tools/check_names.h"
#include "tools/dir_json.h"
#include "tools/damaged.h"
#include "tools/dirtools.h"
#include "tools/pg_files.h"
#include "tools/rewrites.h"
#include "tools/text_fields.h"

namespace qorzl::tools {
namespace {

std::string quote(std::string_view s) { return shown(s); }

constexpr std::size_t kWhole = std::string_view::npos;

// Where a key field lies in its record: the unique key of each file, and the entries' key 0.
const keydef& key_of(DataFile f, int k) { return kDataFiles[static_cast<int>(f)].keys[k]; }
int unique_key(DataFile f) { return f == DataFile::entries ? 1 : 0; }

bool rewrites_field(const std::vector<const TextField*>& bad, const keydef& k) {
  for (const TextField* t : bad) {
    if (t->offset == static_cast<std::size_t>(k.offset)) return true;
  }
  return false;
}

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

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string s;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) s += i + 1 == items.size() ? " and " : ", ";
    s += items[i];
  }
  return s;
}

std::string records(int64_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

std::string positions(const std::vector<int32_t>& p) {
  std::vector<std::string> items;
  for (int32_t pos : p) items.push_back(std::to_string(pos));
  return listed(items);
}

class Check {
 public:
  Check(Snapshot* snap, std::ostream& report, Tally progress)
      : snap_(snap), report_(report), progress_(std::move(progress)) {
    if (progress_) {
      for (DataFile f : {DataFile::categories, DataFile::entries, DataFile::lines}) {
        total_ += snap->count(f);
      }
    }
  }

  Status run() {
    Status s = categories();
    if (s.ok()) s = entries();
    if (s.ok()) s = lines();
    return s;
  }

  int64_t findings = 0;
  int64_t shared = 0;    // values of a unique key that several records hold
  int64_t lying = 0;     // key columns that differ from their records
  int64_t misfiled = 0;  // of those, on records the repair refiles (whole ones)
  int64_t open = 0;      // records with a text field that has no NUL
  int64_t bad_text = 0;  // records holding text that is not UTF-8
  Rewrites rewrites;     // of the records holding text that is not UTF-8, orphans aside
  std::vector<Removal> orphan_entries;   // entries without a category, of the right length
  std::vector<Removal> orphan_lines;     // lines without an entry, of the right length
  std::vector<Removal> entry_lines;      // lines whose only entries are orphan_entries

 private:
  using Cursor = Snapshot::Cursor;

  void step() {
    if (progress_) progress_(++done_, total_);
  }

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

  // Reports a record with a text field that has no NUL; false for such a record. The host
  // refuses to read it, and the repair leaves it: where its text ends cannot be told.
  bool terminated(DataFile f, const Cursor& c) {
    std::vector<const TextField*> fields = unterminated_fields(f, c.rec());
    if (fields.empty()) return true;
    ++open;
    finding(f, record_at(f, c.pos(), c.rec().data()) +
                   (f == DataFile::lines ? ", have" : ", has") + " no NUL in " +
                   field_names(fields) + ": the host refuses to read " +
                   (f == DataFile::lines ? "them" : "it") + ", and the repair leaves " +
                   (f == DataFile::lines ? "them" : "it") + " alone");
    return false;
  }

  // Reports key columns that are not the fold of their record's key field: lookups by that
  // key would miss the record, the host refuses to read it, and the checks by key would
  // misjudge it. whole: the record is sound otherwise, and the repair refiles it.
  void key_columns(DataFile f, const Cursor& c, bool whole) {
    misfiled_keys(f, c, &fold_, [&](int k, const std::string& fold) {
      ++lying;
      if (whole) ++misfiled;
      finding(f, "the record at position " + std::to_string(c.pos()) + " is filed under key " +
                     std::to_string(k) + " " + quote(c.key(k)) + ", but its field folds to " +
                     quote(fold) + "; lookups by that key miss it and the host refuses to read it");
    });
  }

  // Reports the fields of a whole record whose text is not UTF-8; returns them.
  std::vector<const TextField*> text(DataFile f, const Cursor& c) {
    std::vector<const TextField*> bad = bad_fields(f, c.rec(), false);
    if (!bad.empty()) {
      ++bad_text;
      finding(f, bad_text_line(f, c.pos(), c.rec().data(), bad));
    }
    return bad;
  }

  // Plans the rewrite of the record's bad fields (a composite key split as `split` says) and
  // returns its number; *key receives its unique key after it, or "" when that key stays.
  std::size_t rewrite(DataFile f, const Cursor& c, const std::vector<const TextField*>& bad,
                      std::size_t split, std::string* key) {
    Rewrite r;
    r.file = f;
    r.pos = c.pos();
    r.rec.assign(c.rec());
    r.what = record_name(f, r.rec.data());
    r.fields = field_names(bad);
    for (const TextField* t : bad) {
      std::string_view old = field_text(c.rec().data() + t->offset, t->size);
      put_field(r.rec.data(), *t, t->composite ? repaired_dupkey(old, split)
                                               : repaired_text(old, t->size));
    }
    r.now = record_label(f, r.rec.data());
    if (r.now == record_label(f, c.rec().data())) r.now.clear();
    const keydef& k = key_of(f, unique_key(f));
    if (rewrites_field(bad, k)) btv::fold_into(&r.key, r.rec.data() + k.offset, k.length);
    *key = r.key;
    return rewrites.add(std::move(r));
  }

  // The names of the records at pos, as the report gives them.
  std::string names(DataFile f, const std::vector<int32_t>& pos) {
    const auto reclen = static_cast<std::size_t>(kDataFiles[static_cast<int>(f)].reclen);
    std::vector<std::string> v;
    std::string rec;
    for (int32_t p : pos) {
      Status s = snap_->at(f, p, &rec);
      if (!s.ok()) {
        v.push_back("(" + s.message() + ")");
      } else if (rec.size() != reclen) {
        v.push_back("(a record of " + std::to_string(rec.size()) + " bytes)");
      } else {
        v.push_back(record_label(f, rec.data()));
      }
    }
    return listed(v);
  }

  // Records whose names one fold makes alike: which to keep is a person's choice, so the
  // repair leaves them all.
  auto repeats(DataFile f, int k) {
    return [this, f, k](const std::string& key, const std::vector<int32_t>& pos) {
      ++shared;
      finding(f, "the records at positions " + positions(pos) + " share key " +
                     std::to_string(k) + " " + quote(key) + ", which must be unique: " +
                     names(f, pos) + " are one name when letter case is ignored; the repair " +
                     "leaves them as they are (rename or remove all but one)");
    };
  }

  Status categories() {
    Cursor c;
    Status s = snap_->cursor(DataFile::categories, 0, true, &c);
    if (!s.ok()) return s;
    Repeats rep;
    while (c.next()) {
      step();
      rep.add(c.key(), c.pos(), repeats(DataFile::categories, 0));
      if (!length_ok(DataFile::categories, c)) continue;
      const bool whole = terminated(DataFile::categories, c);
      key_columns(DataFile::categories, c, whole);
      if (!whole) continue;
      std::vector<const TextField*> bad = text(DataFile::categories, c);
      if (bad.empty()) continue;
      std::string key;
      std::size_t i = rewrite(DataFile::categories, c, bad, kWhole, &key);
      if (!key.empty()) {
        category_was_[std::string(c.key())] = i;
        category_is_[key] = i;
      }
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
      step();
      std::string_view k = e.key();
      while (more && c.key() < k) more = c.next();
      bool whole = length_ok(DataFile::entries, e);
      if (whole) {
        whole = terminated(DataFile::entries, e);
        key_columns(DataFile::entries, e, whole);
      }
      std::vector<const TextField*> bad;
      if (whole) bad = text(DataFile::entries, e);
      const bool has_category = more && c.key() == k;
      if (has_category || (whole && awaits(DataFile::entries, e, category_is_))) {
        if (!bad.empty()) entry_rewrite(e, bad, has_category);
        continue;
      }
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
    std::vector<const TextField*> bad;
    auto rep_lines = repeats(DataFile::lines, 0);
    auto rep_entries = repeats(DataFile::entries, 1);
    bool more = e.next();
    std::string group;  // the composite key last matched, and what it matched
    bool grouped = false, exists = false, kept = false;
    while (a.next()) {
      step();
      std::string_view k = a.key();
      rep_a.add(k, a.pos(), rep_lines);
      bool whole = length_ok(DataFile::lines, a);
      if (whole) {
        whole = terminated(DataFile::lines, a);
        key_columns(DataFile::lines, a, whole);
      }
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
      bad.clear();
      if (whole) bad = text(DataFile::lines, a);
      std::string what = quote(whole ? field_text(a.rec().data(), sizeof(addnfo::dupkey)) : k);
      if (!exists && !(whole && awaits(DataFile::lines, a, entry_is_))) {
        finding(DataFile::lines, "the lines at position " + std::to_string(a.pos()) + ", for " +
                                     what + ", belong to no entry");
        if (whole) orphan_lines.push_back({a.pos(), "the lines for " + what + " (no entry)"});
      } else if (exists && !kept) {
        if (whole) {
          entry_lines.push_back({a.pos(), "the lines for " + what + " (of a removed entry)"});
        }
      } else if (!bad.empty()) {
        lines_rewrite(a, bad);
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

  // A record without its parent by key whose parent, not UTF-8, takes that key once
  // repaired: a repair was cut short after the children. Reports it; true for such a record,
  // which is no orphan.
  bool awaits(DataFile f, const Cursor& c, const std::unordered_map<std::string, std::size_t>& is) {
    auto it = is.find(std::string(c.key()));
    if (it == is.end()) return false;
    const Rewrite& parent = rewrites.at(it->second);
    finding(f, record_at(f, c.pos(), c.rec().data()) +
                   (f == DataFile::lines ? ", belong to no entry by their key; "
                                         : ", has no category by its key; ") +
                   parent.what + " at position " + std::to_string(parent.pos) +
                   " takes that key once its text is repaired (qorzl check --repair does it)");
    return true;
  }

  // An entry's rewrite. Its composite key is repaired as its two parts are when it is built
  // of them; a new category name ties it to its category's rewrite.
  void entry_rewrite(const Cursor& e, const std::vector<const TextField*>& bad, bool has_category) {
    const char* r = e.rec().data();
    std::string recnam, dupkey, title;
    btv::fold_into(&recnam, r + offsetof(recnfo, recnam), sizeof(recnfo::recnam));
    btv::fold_into(&dupkey, r + offsetof(recnfo, dupkey), sizeof(recnfo::dupkey));
    btv::fold_into(&title, r + offsetof(recnfo, title), sizeof(recnfo::title));
    const std::size_t split = dupkey == recnam + kJoint + title ? recnam.size() : kWhole;
    std::string key;
    std::size_t i = rewrite(DataFile::entries, e, bad, split, &key);
    if (rewrites_field(bad, key_of(DataFile::entries, 0))) {
      auto it = category_was_.find(std::string(e.key()));
      if (has_category && it != category_was_.end()) {
        rewrites.tie(i, it->second);
      } else {
        rewrites.refuse(i, "its category's name cannot be repaired with it");
      }
    }
    if (!key.empty()) {
      entry_was_[std::string(e.key(1))] = {i, split};
      entry_is_[key] = i;
    }
  }

  // The rewrite of an entry's lines; a new composite key ties it to its entry's rewrite and
  // is split as that entry's is.
  void lines_rewrite(const Cursor& a, const std::vector<const TextField*>& bad) {
    const bool new_key = rewrites_field(bad, key_of(DataFile::lines, 0));
    auto it = new_key ? entry_was_.find(std::string(a.key())) : entry_was_.end();
    std::string key;
    std::size_t i = rewrite(DataFile::lines, a, bad,
                            it != entry_was_.end() ? it->second.split : kWhole, &key);
    if (!new_key) return;
    if (it != entry_was_.end()) {
      rewrites.tie(i, it->second.rewrite);
    } else {
      rewrites.refuse(i, "its entry's key cannot be repaired with it");
    }
  }

  struct EntryKey {
    std::size_t rewrite = 0;
    std::size_t split = kWhole;
  };

  Snapshot* snap_;
  std::ostream& report_;
  Tally progress_;
  int64_t total_ = 0;  // records of the three files
  int64_t done_ = 0;
  std::string fold_;
  std::unordered_set<int32_t> removed_entries_;
  // Folded keys of the records whose rewrite gives them a new one, before and after: their
  // rewrite's number.
  std::unordered_map<std::string, std::size_t> category_was_, category_is_, entry_is_;
  std::unordered_map<std::string, EntryKey> entry_was_;
};

using Files = std::array<btv::KeyedFile*, 3>;  // categories, entries, lines

btv::KeyedFile& file_of(const Files& files, DataFile f) { return *files[static_cast<std::size_t>(f)]; }

// Removes the records at the given positions inside the file's transaction; each is named on
// done.
Status remove(btv::KeyedFile& f, DataFile which, const std::vector<const std::vector<Removal>*>& lists,
              std::ostream& done, int64_t* removed) {
  std::vector<char> buf(static_cast<std::size_t>(f.reclen()));
  for (const auto* l : lists) {
    for (const Removal& r : *l) {
      if (!f.get_at(buf.data(), r.pos, 0) || !f.erase()) {
        return f.failed() ? f.last_error()
                          : Status::IoError(f.name() + ": the record at position " +
                                            std::to_string(r.pos) + " is gone");
      }
      done << "removed from " << Snapshot::name(which) << " at position " << r.pos << ": "
           << r.what << "\n";
      ++*removed;
    }
  }
  return Status::Ok();
}

// Reports each file whose keys an older fold made; how many there are.
int64_t report_stale(const Snapshot& snap, std::ostream& report) {
  int64_t n = 0;
  for (DataFile f : {DataFile::categories, DataFile::entries, DataFile::lines}) {
    if (snap.stale(f).empty()) continue;
    ++n;
    report << Snapshot::name(f) << ": its keys are not folded as this qorzl folds them ("
           << snap.stale(f) << "); the host refolds them when it starts, and so does qorzl "
           << "check --repair; the other checks wait until then\n";
  }
  return n;
}

// Writing into a database that SQLite finds damaged could lose more than it mends.
Status refuse_damaged(const std::filesystem::path& dir, int64_t broken, std::ostream& report,
                      CheckCounts& out) {
  out.findings = broken;
  report << "check: " << broken << (broken == 1 ? " finding" : " findings")
         << "; the repair changed nothing\n";
  return Status::Invalid(dir.string() + ": repair refused: a data file fails SQLite's "
                         "integrity check (named above); restore a backup");
}

constexpr std::string_view kChangedNothing =
    "; the repair failed part way and changed nothing: every data file is as it was";

// A write of the repair failed: its transactions are rolled back, so nothing it did stands.
Status failed_part_way(const Status& why) {
  return btv::with_code(why.code() == Status::Code::ok ? Status::Code::io_error : why.code(),
                        why.message() + std::string(kChangedNothing));
}

// What SQLite's integrity check found (see check_integrity). It runs on connections of their
// own, read-only: such a check leaves the CHECK constraints to the record checks, which name
// a record of the wrong length and leave it alone.
struct Integrity {
  int64_t broken = 0;
  bool data = false;
  bool accounts = false;
};

Status integrity_of(const std::filesystem::path& dir, std::ostream& report, Integrity* out) {
  std::unique_ptr<Snapshot> snap;
  Status s = Snapshot::open(dir, &snap);
  if (s.ok()) out->broken = check_integrity(*snap, dir, report, &out->data, &out->accounts);
  return s;
}

// The check of snap's files, and with files the repair inside their transactions (snap sees
// them; begun by the caller, ended by it): the findings go to report, the repair's writes to
// done and the summary line to summary, for the caller to add once the writes stand. *keep:
// what was written is to be committed (an error or a refusal before any write keeps nothing).
Status examine(const std::filesystem::path& dir, const Integrity& integrity, Snapshot* snap,
               const Files* files, std::ostream& report, std::ostream& done,
               std::ostream& summary, CheckCounts& out, const Tally& progress, bool* keep,
               const std::string& accounts_conninfo = {}) {
  const bool repair = files != nullptr;
  *keep = false;
  const int64_t broken = integrity.broken;
  if (repair && integrity.data) return refuse_damaged(dir, broken, report, out);
  // Every check goes by the key columns, which a stale file does not hold as they must be.
  if (int64_t n = report_stale(*snap, report); n > 0) {
    n += broken;
    out.findings = n;
    summary << "check: " << n << (n == 1 ? " finding" : " findings")
            << "; qorzl check --repair refolds the keys and checks the rest\n";
    return Status::Ok();
  }
  // Key columns that differ from whole records are made theirs first, so every other check
  // judges by what the records hold.
  int64_t refiled = 0;
  if (repair) {
    std::vector<Refiling> list;
    Status s = misfiled(snap, &list);
    if (s.ok()) s = refile(*files, list, done, &refiled);
    if (!s.ok()) return failed_part_way(s);
  }
  Check check(snap, report, progress);
  Status s = check.run();
  if (s.ok() && repair) s = check.rewrites.settle(snap);
  if (!s.ok()) return repair ? failed_part_way(s) : s;
  out.findings = broken + refiled + check.findings;
  out.refiled = refiled;
  int64_t names = 0;
  if (!integrity.accounts) {  // else named above, and its names cannot be read
    s = accounts_conninfo.empty() ? check_account_names(dir, report, &names)
                                  : check_account_names_pg(accounts_conninfo, report, &names);
    if (!s.ok()) return repair ? failed_part_way(s) : s;
    out.findings += names;
  }

  // Orphans and ties are judged by the key columns, as the module finds records; when a
  // column lies still (a record the repair does not refile), an entry that looks orphaned may
  // have its category, so nothing more is changed.
  bool refused = repair && check.lying > 0;
  if (repair && !refused) {
    s = remove(file_of(*files, DataFile::entries), DataFile::entries, {&check.orphan_entries},
               done, &out.removed);
    if (s.ok()) {
      s = remove(file_of(*files, DataFile::lines), DataFile::lines,
                 {&check.orphan_lines, &check.entry_lines}, done, &out.removed);
    }
    if (s.ok()) {
      out.left = check.rewrites.report_refused(done);
      s = check.rewrites.write(*files, done, &out.rewritten);
    }
    if (!s.ok()) return failed_part_way(s);
  }
  *keep = repair;

  if (out.findings == 0) {
    summary << "check: the directory is consistent\n";
    return Status::Ok();
  }
  summary << "check: " << out.findings << (out.findings == 1 ? " finding" : " findings");
  if (refused) {
    summary << "; the repair "
            << (refiled > 0 ? "refiled " + records(refiled) +
                                  " (key columns recomputed from the records) and changed "
                                  "nothing else\n"
                            : "changed nothing\n");
    return Status::Invalid(dir.string() + ": repair refused: " + std::to_string(check.lying) +
                           " key columns differ from records that cannot be read (named "
                           "above), so the orphans and the records tied by key cannot be told; "
                           "restore a backup");
  }
  const bool orphans = !check.orphan_entries.empty() || !check.orphan_lines.empty();
  if (repair) {
    summary << "; the repair ";
    if (refiled > 0) {
      summary << "refiled " << records(refiled) << " (key columns recomputed from the records), ";
    }
    summary << "removed " << out.removed << " records (it removes only entries "
            << "without a category and lines without an entry)";
    if (!check.rewrites.empty()) {
      summary << " and rewrote " << out.rewritten << " records with U+FFFD for the bytes that "
              << "were not UTF-8";
      if (out.left > 0) {
        summary << "; it left " << out.left << (out.left == 1 ? " record" : " records")
                << " as they were (named above)";
      }
    }
  } else {
    std::vector<std::string> mends;
    if (check.misfiled > 0) mends.push_back("recomputes the key columns from their records");
    if (orphans) mends.push_back("removes the entries without a category and the lines without an entry");
    if (check.bad_text > 0) mends.push_back("rewrites text that is not UTF-8 with U+FFFD");
    if (!mends.empty()) summary << "; qorzl check --repair " << listed(mends);
  }
  if (check.shared > 0) {
    summary << "; the records that share a unique key stay as they are"
            << (repair ? "" : ", by the repair too");
  }
  if (names > 0) summary << "; the repair never changes an account (qorzl user remove takes one away)";
  summary << "\n";
  return Status::Ok();
}

void rollback_all(const Files& files) {
  for (btv::KeyedFile* f : files) f->rollback();
}

// Commits the lines, then the entries, then the categories: children first, so that a commit
// refused after another stood leaves what the next repair completes (a child whose parent
// takes its key once repaired is no orphan, and lines left by a removed entry are orphans).
Status commit_all(const Files& files) {
  static constexpr DataFile kOrder[] = {DataFile::lines, DataFile::entries, DataFile::categories};
  std::string committed;
  for (std::size_t i = 0; i < std::size(kOrder); ++i) {
    Status s = file_of(files, kOrder[i]).commit();
    if (s.ok()) {
      committed += (committed.empty() ? "" : " and ") + std::string(Snapshot::name(kOrder[i]));
      continue;
    }
    for (std::size_t j = i + 1; j < std::size(kOrder); ++j) file_of(files, kOrder[j]).rollback();
    if (committed.empty()) return failed_part_way(s);
    return Status::IoError(s.message() + "; the repair of " + committed + " stands, the rest " +
                           "was undone: run the repair again, which completes it");
  }
  return Status::Ok();
}

// The repair's end once its transactions are committed (c) or rolled back (keep false): what
// it changed is named only when it stands, and its counts are zero otherwise.
Status settled(const Status& s, const Status& c, bool keep, const std::ostringstream& done,
               const std::ostringstream& summary, std::ostream& report, CheckCounts& out) {
  if (!keep || !c.ok()) {
    out.refiled = out.removed = out.rewritten = out.left = 0;
    report << summary.str();
    return c.ok() ? s : c;
  }
  report << done.str() << summary.str();
  return s;
}

// Hosts serving the database read on while the repair runs, but their writes wait for its
// end (failing as busy past their lock timeout): nothing the repair judged can change under
// it. Taken before the transaction's first read, so its snapshot follows every write before;
// waited for a second at most, for a repair through a host holds up that host's callers.
Status lock_tables(btv::pg::Database& db) {
  std::string sql = "SET LOCAL lock_timeout = 1000; LOCK TABLE ";
  for (const filedef& f : kDataFiles) sql += pg_table(f) + (&f == &kDataFiles[2] ? "" : ", ");
  sql += " IN SHARE ROW EXCLUSIVE MODE";
  return db.within([&sql](PGconn* c) {
    btv::pg_sql::Result r(PQexec(c, sql.c_str()));
    Status::Code code;
    std::string why;
    return btv::pg_sql::ran(r.get(), &code, &why) ? Status::Ok() : btv::with_code(code, why);
  });
}

// One try of the repair on the tables, in one transaction of db: all of it commits or none.
Status repair_once(btv::pg::Database& db, const Files& files, const std::string& conninfo,
                   std::ostream& report, CheckCounts& out, const Tally& progress) {
  out = {};
  Status s = db.begin();
  if (!s.ok()) return s;
  s = lock_tables(db);
  std::unique_ptr<Snapshot> snap;
  if (s.ok()) s = Snapshot::within_pg(db, &snap);
  if (!s.ok()) {
    db.rollback();
    return failed_part_way(s);
  }
  std::ostringstream done, summary;
  bool keep = false;
  s = examine(db.name(), Integrity{}, snap.get(), &files, report, done, summary, out, progress,
              &keep, conninfo);
  snap.reset();  // its cursors close inside the transaction
  Status c = keep ? db.commit(btv::Durability::full) : (db.rollback(), Status::Ok());
  return settled(s, c.ok() ? c : failed_part_way(c), keep, done, summary, report, out);
}

// A repair that another host's change or lock overtook is tried again from the start, this
// many times in all, before the operator is told to run it again.
constexpr int kRepairTries = 3;

}  // namespace

Status repair_files(const std::array<btv::File*, 3>& sqlite, const std::filesystem::path& dir,
                    std::ostream& report, CheckCounts* counts, const Tally& progress) {
  CheckCounts local;
  CheckCounts& out = counts ? *counts : local;
  out = {};
  const Files files{sqlite[0], sqlite[1], sqlite[2]};
  for (btv::KeyedFile* f : files) {
    Status s = f->begin();
    if (!s.ok()) {
      rollback_all(files);
      return s;
    }
  }
  Integrity integrity;
  std::unique_ptr<Snapshot> snap;
  Status s = integrity_of(dir, report, &integrity);
  if (s.ok()) s = Snapshot::within(sqlite, &snap);
  if (!s.ok()) {
    rollback_all(files);
    return failed_part_way(s);
  }
  std::ostringstream done, summary;
  bool keep = false;
  s = examine(dir, integrity, snap.get(), &files, report, done, summary, out, progress, &keep);
  snap.reset();  // its statements end before the transactions do
  Status c = keep ? commit_all(files) : (rollback_all(files), Status::Ok());
  return settled(s, c, keep, done, summary, report, out);
}

Status repair_tables(btv::pg::Database& db, const std::array<btv::KeyedFile*, 3>& files,
                     const std::string& conninfo, std::ostream& report, CheckCounts* counts,
                     const Tally& progress) {
  CheckCounts local;
  CheckCounts& out = counts ? *counts : local;
  for (int tries = 1;; ++tries) {
    std::ostringstream one;
    Status s = repair_once(db, files, conninfo, one, out, progress);
    if (s.code() == Status::Code::busy && tries < kRepairTries) continue;
    report << one.str();
    if (s.code() != Status::Code::busy) return s;
    std::string why = s.message();
    if (why.ends_with(kChangedNothing)) why.resize(why.size() - kChangedNothing.size());
    return Status::Busy("another host changed the directory meanwhile (" +
                        std::to_string(kRepairTries) + " tries; the last: " + why +
                        "); the repair changed nothing: run it again");
  }
}

Status check_database(const std::string& conninfo, bool repair, std::ostream& report,
                      CheckCounts* counts, const Tally& progress) {
  CheckCounts local;
  CheckCounts& out = counts ? *counts : local;
  out = {};
  if (repair) {
    std::unique_ptr<btv::pg::Database> db;
    Status s = btv::pg::Database::open(conninfo, {}, &db);
    std::array<std::unique_ptr<btv::KeyedFile>, 3> files;
    if (s.ok()) s = open_pg_files(*db, {}, &files);
    if (!s.ok()) return s;
    return repair_tables(*db, {files[0].get(), files[1].get(), files[2].get()}, conninfo, report,
                         &out, progress);
  }
  std::unique_ptr<Snapshot> snap;
  Status s = Snapshot::open_pg(conninfo, &snap);
  if (!s.ok()) return s;
  std::ostringstream summary;
  bool keep = false;
  s = examine({}, Integrity{}, snap.get(), nullptr, report, report, summary, out, progress, &keep,
              conninfo);
  report << summary.str();
  return s;
}

Status check_directory(const std::filesystem::path& dir, bool repair, std::ostream& report,
                       CheckCounts* counts, const Tally& progress) {
  CheckCounts local;
  CheckCounts& out = counts ? *counts : local;
  out = {};
  if (!repair) {
    std::unique_ptr<Snapshot> snap;
    Status s = Snapshot::open(dir, &snap);
    if (!s.ok()) return s;
    Integrity integrity;
    integrity.broken = check_integrity(*snap, dir, report, &integrity.data, &integrity.accounts);
    std::ostringstream summary;
    bool keep = false;
    s = examine(dir, integrity, snap.get(), nullptr, report, report, summary, out, progress,
                &keep);
    report << summary.str();
    return s;
  }
  host::DirLock lock;
  Status s = lock_directory(dir, &lock);
  if (!s.ok()) return s;
  {
    // A file whose keys an older fold made is refolded as it opens for writing, so a
    // damaged one is looked for first.
    std::unique_ptr<Snapshot> snap;
    s = Snapshot::open(dir, &snap);
    if (!s.ok()) return s;
    if (!snap->require_current("").ok()) {
      snap.reset();
      std::ostringstream named;
      Integrity integrity;
      s = integrity_of(dir, named, &integrity);
      if (!s.ok()) return s;
      if (integrity.data) {
        report << named.str();
        return refuse_damaged(dir, integrity.broken, report, out);
      }
    }
  }
  DataFiles data;
  s = data.open(dir, {}, report);
  if (!s.ok()) return s;
  return repair_files(data.files, dir, report, counts, progress);
}

}  // namespace qorzl::tools
