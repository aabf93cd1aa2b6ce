// Reading the directory out: the consistent read-only view of the data files, and the export
// of the directory as JSON or CSV built on it.
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "btv/fold.h"
#include "btv/schema.h"
#include "frame/records.h"
#include "tools/csv.h"
#include "tools/dir_json.h"
#include "tools/dirtools.h"
#include "tools/snapshot_pg.h"
#include "tools/text_fields.h"

namespace qorzl::tools {

// The search is bounded by size, so a field with no NUL yields its full width instead of running
// into the next one. In an 8-byte field holding "ab", NUL and leftovers, the NUL is at offset 2
// and the view is 2 bytes long. The view points into the record, which must outlive it.
std::string_view field_text(const char* field, std::size_t size) {
  const void* nul = std::memchr(field, '\0', size);
  return {field, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : size};
}

// ---- Snapshot ---------------------------------------------------------------------------

namespace {

// DataFile's values double as indexes into kDataFiles, and conns_ is indexed the same way, so the
// enum and the table must keep one order.
const filedef& def(DataFile f) { return kDataFiles[static_cast<int>(f)]; }

// Refuses a file whose record length or keys are not the directory's; *stale as stale() says.
Status verify(sqlite3* db, DataFile f, const std::string& path, std::string* stale) {
  const filedef& d = def(f);
  btv::schema::Layout layout;
  Status s = btv::schema::read_layout(db, path, &layout);
  if (!s.ok()) return s;
  // The key count is compared before any key: the loop runs only while same holds, so it cannot
  // index past the end of layout.keys when the file has fewer keys than the directory expects.
  bool same = layout.reclen == d.reclen && static_cast<int>(layout.keys.size()) == d.nkeys;
  for (int k = 0; same && k < d.nkeys; ++k) {
    const btv::KeySpec& ks = layout.keys[static_cast<std::size_t>(k)];
    same = ks.offset == d.keys[k].offset && ks.length == d.keys[k].length &&
           ks.dups == d.keys[k].dups;
  }
  if (!same) {
    return Status::Corrupt(path + ": its record length or keys are not those of " + d.name +
                           " (records of " + std::to_string(layout.reclen) + " bytes, " +
                           std::to_string(layout.keys.size()) + " keys)");
  }
  *stale = btv::schema::stale_fold(layout);
  return Status::Ok();
}

Status open_one(const std::filesystem::path& dir, DataFile f, sql::Db* out, std::string* stale) {
  const filedef& d = def(f);
  const std::string path = (dir / d.name).string();
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing. A missing path, a folder or one
  // that cannot be examined all end as NotFound, before SQLite gets to give its own less helpful
  // message.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return Status::NotFound(path + ": no such file (is " + dir.string() +
                            " a data directory made by qorzl init?)");
  }
  std::string why;
  if (sql::open(path, SQLITE_OPEN_READONLY, out, &why) != SQLITE_OK) {
    return Status::IoError(path + ": cannot be opened: " + why);
  }
  // A lock held by a running host is waited for up to 5000 ms before a read here fails as busy.
  sqlite3_busy_timeout(out->get(), 5000);
  return verify(out->get(), f, path, stale);
}

}  // namespace

Status Snapshot::open(const std::filesystem::path& dir, std::unique_ptr<Snapshot>* out) {
  // The constructor is private, so make_unique cannot reach it. Until the last line *out is
  // untouched, and an early return destroys snap, which closes whatever was opened so far.
  std::unique_ptr<Snapshot> snap(new Snapshot());
  static constexpr DataFile kOrder[] = {DataFile::lines, DataFile::entries, DataFile::categories};
  // All three files are opened and verified before the first BEGIN, so that this slower work does
  // not widen the gap between the moments the three transactions take.
  for (DataFile f : kOrder) {
    Conn& c = snap->conns_[static_cast<int>(f)];
    Status s = open_one(dir, f, &c.db, &c.stale);
    if (!s.ok()) return s;
  }
  // A read transaction takes its moment at its first read; the three follow one another
  // with nothing between them, children before parents.
  for (DataFile f : kOrder) {
    sqlite3* db = snap->db(f);
    std::string v;
    // BEGIN alone is deferred in SQLite and fixes nothing; the SELECT is the read that pins the
    // file's state. An entry committed after lines was pinned but before entries was may show
    // without its lines, yet lines do not show without their entry.
    if (sql::exec(db, "BEGIN") != SQLITE_OK ||
        sql::query_text(db, "SELECT reclen FROM file", &v) != SQLITE_OK) {
      return Status::IoError((dir / name(f)).string() + ": cannot be read: " + sqlite3_errmsg(db));
    }
  }
  *out = std::move(snap);
  return Status::Ok();
}

Status Snapshot::within(const std::array<btv::File*, 3>& files, std::unique_ptr<Snapshot>* out) {
  std::unique_ptr<Snapshot> snap(new Snapshot());
  for (DataFile f : {DataFile::lines, DataFile::entries, DataFile::categories}) {
    btv::File* file = files[static_cast<std::size_t>(f)];
    Conn& c = snap->conns_[static_cast<int>(f)];
    // Only borrowed is set and c.db stays empty. That is how db() finds the caller's connection
    // and how the destructor knows not to commit the caller's transaction. No BEGIN is needed, as
    // the file is already inside one.
    Status s = file->connection(&c.borrowed);
    if (s.ok()) s = verify(c.borrowed, f, file->name(), &c.stale);
    if (!s.ok()) return s;
  }
  *out = std::move(snap);
  return Status::Ok();
}

Status Snapshot::adopt(std::unique_ptr<PgView> view, const std::array<std::string, 3>& stale,
                       std::unique_ptr<Snapshot>* out) {
  std::unique_ptr<Snapshot> snap(new Snapshot());
  // stale() looks these up by DataFile, so the array must come in the order categories, entries,
  // lines. Nothing else in conns_ is filled on PostgreSQL, which leaves db() null for each file.
  for (std::size_t i = 0; i < stale.size(); ++i) snap->conns_[i].stale = stale[i];
  snap->pg_ = std::move(view);
  *out = std::move(snap);
  return Status::Ok();
}

Status Snapshot::open_pg(const std::string& conninfo, std::unique_ptr<Snapshot>* out) {
  std::array<std::string, 3> stale;
  std::unique_ptr<PgView> view;
  Status s = PgView::open(conninfo, &stale, &view);
  return s.ok() ? adopt(std::move(view), stale, out) : s;
}

Status Snapshot::within_pg(btv::pg::Database& db, std::unique_ptr<Snapshot>* out) {
  std::array<std::string, 3> stale;
  std::unique_ptr<PgView> view;
  Status s = PgView::borrow(db, &stale, &view);
  return s.ok() ? adopt(std::move(view), stale, out) : s;
}

Snapshot::~Snapshot() {
  for (Conn& c : conns_) {
    // The statements go before the COMMIT, because one still in the middle of a read would keep
    // SQLite's read transaction open past it. A borrowed or PostgreSQL view has no c.db and so
    // commits nothing here.
    for (sql::Stmt& s : c.find) s.reset();
    c.at.reset();
    if (c.db) sql::exec(c.db.get(), "COMMIT");
  }
}

const char* Snapshot::name(DataFile f) { return def(f).name; }
sqlite3* Snapshot::db(DataFile f) const {
  const Conn& c = conns_[static_cast<int>(f)];
  return c.borrowed ? c.borrowed : c.db.get();
}
const std::string& Snapshot::stale(DataFile f) const { return conns_[static_cast<int>(f)].stale; }

Status Snapshot::require_current(std::string_view waiting) const {
  for (DataFile f : {DataFile::categories, DataFile::entries, DataFile::lines}) {
    // Stops at the first stale file, parents first, so the message names one file even when
    // several are stale.
    if (stale(f).empty()) continue;
    return Status::Invalid(std::string(name(f)) + ": its keys are not folded as this qorzl folds " +
                           "them (" + stale(f) + "); the host refolds them when it starts, and so " +
                           "does qorzl check --repair; " + std::string(waiting) + " waits until then");
  }
  return Status::Ok();
}

int64_t Snapshot::count(DataFile f) const {
  if (pg_) return pg_->count(f);
  std::string n;
  // A failed count gives 0, the same as an empty file, so the figure suits a progress total but
  // cannot prove that a file is empty.
  if (sql::query_text(db(f), btv::schema::kCountRecords, &n) != SQLITE_OK) return 0;
  return std::strtoll(n.c_str(), nullptr, 10);
}

Status Snapshot::cursor(DataFile f, int k, bool with_rec, Cursor* out) {
  if (k < 0 || k >= def(f).nkeys) {
    return Status::Invalid(std::string(name(f)) + ": no key " + std::to_string(k));
  }
  // pos, the ordering key, then (with the record) rec and every key column.
  std::string q = "SELECT pos, " + btv::schema::key_column(k);
  // The column numbers here are what Cursor's accessors count on: pos is 0, the ordering key 1,
  // rec 2 and key j is 3 + j, so key(1) reads column 4. A column added in between would shift them
  // all.
  if (with_rec) {
    q += ", rec";
    for (int j = 0; j < def(f).nkeys; ++j) q += ", " + btv::schema::key_column(j);
  }
  // INDEXED BY makes the prepare fail if the key's index is missing or unusable, where SQLite
  // would otherwise quietly scan and sort. Ordering by pos as well gives equal keys a fixed order,
  // which the export needs to produce the same bytes each time.
  q += " FROM records INDEXED BY " + btv::schema::key_index(k) + " ORDER BY " +
       btv::schema::key_column(k) + ", pos";
  // Clears whatever an earlier pass left in the cursor, its error included, since next() refuses
  // to move while status_ is not Ok.
  out->stmt_.reset();
  out->rows_.reset();
  out->with_rec_ = with_rec;
  out->file_ = name(f);
  out->status_ = Status::Ok();
  if (pg_) return pg_->cursor(f, k, with_rec, &out->rows_);
  if (sql::prepare(db(f), q, &out->stmt_) != SQLITE_OK) {
    return Status::IoError(out->file_ + ": cannot be read: " + sqlite3_errmsg(db(f)));
  }
  return Status::Ok();
}

bool Snapshot::Cursor::next() {
  if (rows_) {
    // The end and an error both drop rows_, so a later call falls through to the empty stmt_ below
    // and returns false again.
    if (status_.ok() && rows_->next(&status_)) return true;
    rows_.reset();
    return false;
  }
  // Once a pass has ended stmt_ is empty and this returns false. Stepping a finished statement
  // again would make SQLite start the query over from its first row.
  if (!stmt_ || !status_.ok()) return false;
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    // The message is fetched before stmt_ is dropped below, because the connection is reached
    // through the statement.
    status_ = Status::IoError(file_ + ": cannot be read: " +
                              sqlite3_errmsg(sqlite3_db_handle(stmt_.get())));
  }
  stmt_.reset();
  return false;
}

int32_t Snapshot::Cursor::pos() const {
  // Like the other accessors, meaningful only after next() returned true: at the end both rows_
  // and stmt_ are gone and there is no row to read.
  return rows_ ? rows_->pos() : sqlite3_column_int(stmt_.get(), 0);
}
std::string_view Snapshot::Cursor::key() const { return column(1); }
std::string_view Snapshot::Cursor::rec() const {
  return with_rec_ ? column(2) : std::string_view();
}
std::string_view Snapshot::Cursor::key(int j) const {
  return with_rec_ ? column(3 + j) : std::string_view();
}
std::string_view Snapshot::Cursor::column(int c) const {
  return rows_ ? rows_->column(c) : sql::column_bytes(stmt_.get(), c);
}

Status Snapshot::find(DataFile f, int k, std::string_view folded_key, std::string* rec,
                      int32_t* pos) {
  *pos = 0;
  Conn& c = conns_[static_cast<int>(f)];
  if (k < 0 || k >= def(f).nkeys) {
    return Status::Invalid(std::string(name(f)) + ": no key " + std::to_string(k));
  }
  if (pg_) return pg_->find(f, k, folded_key, rec, pos);
  sql::Stmt& s = c.find[k];
  // Prepared on the first lookup by this key and kept in conns_, so an export that calls this once
  // per entry compiles the query once.
  if (!s && sql::prepare(db(f), btv::schema::select_equal(k, true), &s) != SQLITE_OK) {
    return Status::IoError(std::string(name(f)) + ": cannot be read: " +
                           sqlite3_errmsg(db(f)));
  }
  sql::Reset done(s.get());
  sql::bind_bytes(s.get(), 1, folded_key);
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) {
    std::string_view r = sql::column_bytes(s.get(), 2);
    // Copied out because SQLite's column bytes last only until the statement is stepped, reset or
    // finalised, and this one is shared by later calls.
    rec->assign(r.data(), r.size());
    *pos = sqlite3_column_int(s.get(), 0);
    return Status::Ok();
  }
  // Finding nothing is not an error: the status is Ok and *pos keeps the 0 set at the top, so
  // callers must test *pos. at() differs and answers NotFound.
  if (rc == SQLITE_DONE) return Status::Ok();
  return Status::IoError(std::string(name(f)) + ": cannot be read: " + sqlite3_errmsg(db(f)));
}

Status Snapshot::at(DataFile f, int32_t pos, std::string* rec) {
  if (pg_) return pg_->at(f, pos, rec);
  Conn& c = conns_[static_cast<int>(f)];
  const std::string what = std::string(name(f)) + ": ";
  if (!c.at && sql::prepare(db(f), "SELECT rec FROM records WHERE pos = ?1", &c.at) != SQLITE_OK) {
    return Status::IoError(what + "cannot be read: " + sqlite3_errmsg(db(f)));
  }
  sql::Reset done(c.at.get());
  sqlite3_bind_int64(c.at.get(), 1, pos);
  int rc = sqlite3_step(c.at.get());
  if (rc == SQLITE_ROW) {
    rec->assign(sql::column_bytes(c.at.get(), 0));
    return Status::Ok();
  }
  if (rc == SQLITE_DONE) return Status::NotFound(what + "no record at position " + std::to_string(pos));
  return Status::IoError(what + "cannot be read: " + sqlite3_errmsg(db(f)));
}

// ---- export -----------------------------------------------------------------------------

namespace {

// The record under a cursor as its type, refusing a record of another length or with a text
// field that has no NUL, as the host does.
template <class Rec>
Status as_record(const Snapshot::Cursor& c, DataFile f, Rec* out) {
  std::string_view r = c.rec();
  const std::string at = std::string(Snapshot::name(f)) + ": the record at position " +
                         std::to_string(c.pos());
  // The length is settled first, since the field check and the memcpy below both rely on the
  // record having the full layout of Rec.
  if (r.size() != sizeof(Rec)) {
    return Status::Corrupt(at + " is " + std::to_string(r.size()) + " bytes long, not " +
                           std::to_string(sizeof(Rec)) + "; run qorzl check");
  }
  if (std::vector<const TextField*> open = unterminated_fields(f, r); !open.empty()) {
    return Status::Corrupt(at + " has no NUL in " + field_names(open) + "; run qorzl check");
  }
  // Copying gives the caller a record of its own, properly aligned, that lives past the next call
  // of next() and that Utf8Guard may change in place.
  std::memcpy(out, r.data(), sizeof(Rec));
  return Status::Ok();
}

// Texts that are not UTF-8: each record holding one is named on report and counted; with
// lossy its texts are repaired in place and the export goes on, else the export stops
// writing (and goes on reading, to name them all).
class Utf8Guard {
 public:
  Utf8Guard(bool lossy, std::ostream& report) : lossy_(lossy), report_(report) {}

  // Checks rec, a whole record of f; false once the export must stop writing. A record met
  // before (lines that two entries share a composite key with) is named and counted once.
  template <class Rec>
  bool pass(DataFile f, int32_t pos, Rec* rec) {
    char* bytes = reinterpret_cast<char*>(rec);
    std::vector<const TextField*> bad = bad_fields(f, {bytes, sizeof(Rec)}, true);
    if (!bad.empty()) {
      // Only lines are remembered, as the cursor passes each category and entry once while lines
      // are looked up per entry. If two entries lead to position 7, the first insert succeeds and
      // the second does not, making again true.
      const bool again = f == DataFile::lines && !lines_seen_.insert(pos).second;
      if (!again) ++records_;
      if (lossy_) {
        for (const TextField* t : bad) {
          // Done on a repeated record too, because rec is a fresh copy of the stored bytes each
          // time. The field size is passed along because U+FFFD takes three bytes in UTF-8, so a
          // repaired text can outgrow its field.
          put_field(bytes, *t, repaired_text(field_text(bytes + t->offset, t->size), t->size));
        }
      } else if (!again) {
        report_ << Snapshot::name(f) << ": " << bad_text_line(f, pos, bytes, bad) << "\n";
      }
    }
    // Without lossy the answer stays false from the first bad record on, even for later records
    // that are fine.
    return lossy_ || records_ == 0;
  }

  int64_t records() const { return records_; }

 private:
  bool lossy_;
  std::ostream& report_;
  int64_t records_ = 0;
  std::unordered_set<int32_t> lines_seen_;  // lines holding such text
};

#define QORZL_TRY(expr)        \
  do {                         \
    Status s_ = (expr);        \
    if (!s_.ok()) return s_;   \
  } while (0)

template <std::size_t N>
std::string csv(const char (&field)[N]) {
  // N is deduced from the array type, so the field's width cannot be given wrongly; a plain
  // pointer would not compile.
  return csv_cell(field_text(field, N));
}

}  // namespace

Status export_directory(const std::filesystem::path& dir, const ExportOptions& options,
                        std::ostream& out, std::ostream& report, int64_t* converted) {
  std::unique_ptr<Snapshot> snap;
  QORZL_TRY(Snapshot::open(dir, &snap));
  return export_snapshot(*snap, options, out, report, converted);
}

Status export_database(const std::string& conninfo, const ExportOptions& options,
                       std::ostream& out, std::ostream& report, int64_t* converted) {
  std::unique_ptr<Snapshot> snap;
  QORZL_TRY(Snapshot::open_pg(conninfo, &snap));
  return export_snapshot(*snap, options, out, report, converted);
}

Status export_snapshot(Snapshot& view, const ExportOptions& options, std::ostream& out,
                       std::ostream& report, int64_t* converted) {
  const Format format = options.format;
  Snapshot* snap = &view;
  // The lines are found by their entry's folded key, which a stale file does not hold.
  QORZL_TRY(snap->require_current("the export"));
  // With 2 categories and 5 entries, JSON counts up to 7 and CSV up to 5. The records are not
  // counted at all when nobody asked for progress.
  int64_t done = 0;
  // CSV has a row per entry only.
  const int64_t total =
      !options.progress ? 0
                        : (format == Format::json ? snap->count(DataFile::categories) : 0) +
                              snap->count(DataFile::entries);
  auto step = [&] {
    if (options.progress) options.progress(++done, total);
  };
  JsonWriter json(out);
  Utf8Guard guard(options.lossy, report);
  bool writing = true;

  if (format == Format::json) {
    json.begin();
    Snapshot::Cursor c;
    QORZL_TRY(snap->cursor(DataFile::categories, 0, true, &c));
    while (c.next()) {
      catnfo cat;
      QORZL_TRY(as_record(c, DataFile::categories, &cat));
      // pass() stands to the left of && so that it runs even after writing has turned false; the
      // other way round, only the first bad record would be named.
      writing = guard.pass(DataFile::categories, c.pos(), &cat) && writing;
      if (writing) json.category(cat);
      step();
    }
    // next() returns false at the end and on a failed read alike, so without this test a read
    // error would pass for a complete list.
    QORZL_TRY(c.status());
    if (writing) json.begin_entries();
  } else {
    out << "category,title,phone,note,line1,line2,line3,line4\r\n";
  }

  Snapshot::Cursor e;
  QORZL_TRY(snap->cursor(DataFile::entries, 0, true, &e));
  std::string key, lines_rec;
  while (e.next()) {
    step();
    recnfo r;
    QORZL_TRY(as_record(e, DataFile::entries, &r));
    writing = guard.pass(DataFile::entries, e.pos(), &r) && writing;
    // The lines belong to the entry as the module finds them: by its composite key, folded.
    btv::fold_into(&key, r.dupkey, sizeof r.dupkey);
    int32_t at = 0;
    QORZL_TRY(snap->find(DataFile::lines, 0, key, &lines_rec, &at));
    // The position decides, not lines_rec: when nothing is found, that string still holds the
    // lines of an earlier entry.
    bool found = at != 0;
    // Zeroed so that an entry without lines gives four empty cells in CSV; JSON is passed null
    // instead.
    addnfo a{};
    if (found) {
      if (lines_rec.size() != sizeof a) {
        return Status::Corrupt(std::string(Snapshot::name(DataFile::lines)) +
                               ": the record at position " + std::to_string(at) + " is " +
                               std::to_string(lines_rec.size()) + " bytes long, not " +
                               std::to_string(sizeof a) + "; run qorzl check");
      }
      std::memcpy(&a, lines_rec.data(), sizeof a);
      writing = guard.pass(DataFile::lines, at, &a) && writing;
    }
    // Skips the output but not the reading, so the remaining bad records are still found and
    // named.
    if (!writing) continue;
    if (format == Format::json) {
      json.entry(r, found ? &a : nullptr);
    } else {
      out << csv(r.recnam) << ',' << csv(r.title) << ',' << csv(r.phone) << ',' << csv(r.notemsg);
      for (const auto* l : {&a.infol1, &a.infol2, &a.infol3, &a.infol4}) out << ',' << csv(*l);
      out << "\r\n";
    }
  }
  QORZL_TRY(e.status());
  // Set ahead of the refusal below, so the caller learns the number of such records whether they
  // were converted or made the export fail.
  if (converted) *converted = guard.records();
  if (!writing) {
    return Status::Corrupt(
        std::to_string(guard.records()) +
        (guard.records() == 1 ? " record holds" : " records hold") +
        " text that is not UTF-8 (named above) and the export writes UTF-8 only: qorzl export "
        "--lossy writes U+FFFD in its place, qorzl check --repair rewrites the records so");
  }
  if (format == Format::json) json.end();
  // A stream keeps its failed state, so one test after the flush covers every write made above,
  // including bytes that were still buffered.
  out.flush();
  if (!out) return Status::IoError("export: the output could not be written");
  // Reached with a count above 0 only in lossy mode, since otherwise the first such record has
  // turned writing false and the function has returned.
  if (guard.records() > 0) {
    report << "export: " << guard.records()
           << (guard.records() == 1 ? " record held" : " records held")
           << " text that is not UTF-8, written with U+FFFD in its place\n";
  }
  return Status::Ok();
}

}  // namespace qorzl::tools
