// The operator's tools on a data directory: export and import of the directory, the
// consistency check with its repair, the online backup, and the consistent read-only view of
// the data files that export, check and backup share.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "btv/btv.h"
#include "btv/keyed.h"
#include "btv/pg.h"
#include "btv/sql.h"
#include "host/dirlock.h"
#include "base/status.h"
#include "tools/progress.h"

namespace qorzl::tools {

namespace sql = btv::sql;

enum class Format { json, csv };

// The format a file's name asks for: csv for a name ending in ".csv" (any case), else json.
Format format_for(const std::filesystem::path& file);

// ---- writing tools ----------------------------------------------------------------------

// The directory's lock for a tool that writes: NotFound for a missing directory, Busy while a
// host or another writing tool holds it.
Status lock_directory(const std::filesystem::path& dir, host::DirLock* lock);

// The three data files of a directory, open for writing in the order of kDataFiles
// (categories, entries, lines).
class DataFiles {
 public:
  // Opens them; opening a file whose keys an older fold made refolds it first (see
  // btv::File::open), and its line goes to report. On failure the status names the file.
  Status open(const std::filesystem::path& dir, const btv::Options& options,
              std::ostream& report);
  std::array<btv::File*, 3> files{};  // valid while this lives; null until open

 private:
  std::unique_ptr<btv::File> owned_[3];
};

// ---- export -----------------------------------------------------------------------------

struct ExportOptions {
  Format format = Format::json;
  bool lossy = false;  // write text that is not UTF-8 with U+FFFD in its place
  Tally progress;      // told of the categories and entries written of all there are
};

// Writes the whole directory to out: categories in key order with their keys, moderator and
// allowad; entries in key order (by category, then in the order they were added) with title,
// phone, note and their four lines. JSON is the complete form, the same bytes for the same
// directory; CSV has one row per entry (category name, title, phone, note, line1..line4),
// quoted as RFC 4180 says, CR LF line ends, a text a spreadsheet would run as a formula
// behind an apostrophe (see csv.h). Reads beside a running host (see Snapshot).
// Additional lines without an entry are not part of the directory and are left out (check
// reports them). A record of the wrong length fails the export with a status naming file and
// position, and so does one with a text field that has no NUL within it. A record holding
// text that is not UTF-8 is named on report, one line each
// with file, position and fields, and the export fails with Corrupt once every such record is
// named; with lossy they are written instead, each such text with one U+FFFD for each run of
// bad bytes and cut to its field without splitting a character (as check --repair rewrites
// it, so the export stays importable), and report gets one line with their number. A file
// whose keys an older fold made is refused (Invalid, see Snapshot::stale). On failure out
// holds part of the export. converted, when given, receives the number of such records.
Status export_directory(const std::filesystem::path& dir, const ExportOptions& options,
                        std::ostream& out, std::ostream& report, int64_t* converted = nullptr);
// The same export of the directory in the PostgreSQL database a libpq conninfo names, read in
// one snapshot of the three tables (see Snapshot::open_pg), so the same directory gives the
// same bytes on either back end.
Status export_database(const std::string& conninfo, const ExportOptions& options,
                       std::ostream& out, std::ostream& report, int64_t* converted = nullptr);
class Snapshot;
// The export from a snapshot the caller opened.
Status export_snapshot(Snapshot& snap, const ExportOptions& options, std::ostream& out,
                       std::ostream& report, int64_t* converted = nullptr);

// ---- import -----------------------------------------------------------------------------

// What an import does with an entry whose category holds one of the same title already (and
// with a category the directory holds already). Titles are unique within a category, as the
// add dialogue keeps them, so no mode stores a second one.
enum class ImportMode {
  add,            // such an entry, or category, is a fault: the import is refused
  skip_existing,  // the directory's entry stays as it is; the file's is left out
  replace,        // the file's entry, with its additional lines or none, takes the old one's place
};

struct ImportOptions {
  Format format = Format::json;
  ImportMode mode = ImportMode::add;
  btv::Options files;  // durability and the write-fault seam of the data files
  Tally progress;      // told of the records written of all there are to write
};

struct ImportFault {
  int line = 0;    // line of the file, from 1; 0 for the whole file
  int column = 0;  // column of that line, from 1, in characters; 0 for the line as a whole
  std::string message;
};

struct ImportSummary {
  int64_t categories = 0;  // records written (0 unless the import succeeded)
  int64_t entries = 0;
  int64_t lines = 0;       // additional-information records
  int64_t replaced = 0;    // entries that replaced the directory's (replace)
  int64_t skipped = 0;     // entries left out for the directory's (skip-existing)
  std::vector<ImportFault> faults;
};

// Reads file into the directory, all or nothing. Holds the directory's lock for the whole
// import: Busy, and nothing read, while a host or another writing tool holds it. A data file
// written with an older fold is refolded first, as the host does at start-up, and report
// gets its line (a refold stays done even when the import is then refused). Validates
// everything first; every fault (a field longer than its record field, an unknown or missing
// field, a category or composite key that repeats one in the file or in the directory under
// the case-insensitive fold, an entry whose category is neither in the file nor in the
// directory, an empty category name, key, moderator name or title, text that is not UTF-8, a
// malformed place) goes to report as "FILE:LINE:COLUMN: what" (FILE:LINE: when it has no
// column), in the order of their places, the first 20 of them and then "... and N more",
// and then nothing is written and the result is Invalid (summary has them all). Entries are
// named by title and category. Outside add mode a category the directory holds stays as it
// is and takes the file's entries; an entry there already is kept or replaced (see
// ImportMode). A text a fault quotes is cut after 60 characters, with its length. Texts pass through the add dialogues' normalisation
// (names, moderators, titles, phones and notes as makhdl does; keys in upper case; control
// characters dropped from keys and lines). A write that fails undoes what the import wrote,
// and the status says so (or names what could not be undone). On success report gets one
// line with the counts. summary, when given, receives the counts and the faults.
Status import_directory(const std::filesystem::path& dir, const std::filesystem::path& file,
                        const ImportOptions& options, std::ostream& report,
                        ImportSummary* summary = nullptr);

// The same import into files the caller has open and holds the directory's lock for
// (categories, entries, lines: the running host's own), between two of its transactions:
// begins each, and commits all or rolls all back before it returns. Refolds nothing. shared:
// the files are the tables of one PostgreSQL database, whose one transaction spans them.
Status import_into(const std::array<btv::KeyedFile*, 3>& files, bool shared,
                   const std::filesystem::path& file,
                   const ImportOptions& options, std::ostream& report,
                   ImportSummary* summary = nullptr);

// The same import into the directory in the PostgreSQL database a libpq conninfo names, in
// one transaction across its three tables: all or nothing, and no undo to leave part way. No
// directory lock: hosts serving the database go on, and a write of theirs that the import's
// snapshot overtook fails one side as busy.
Status import_database(const std::string& conninfo, const std::filesystem::path& file,
                       const ImportOptions& options, std::ostream& report,
                       ImportSummary* summary = nullptr);

// "2 categories, 5 entries and 1 records of additional lines", and the entries replaced or
// left when there are any.
std::string import_counts(const ImportSummary& summary);

// ---- check and repair -------------------------------------------------------------------

struct CheckCounts {
  int64_t findings = 0;   // everything the check found, before any repair
  int64_t refiled = 0;    // records whose key columns the repair recomputed from them
  int64_t removed = 0;    // records the repair removed
  int64_t rewritten = 0;  // records the repair rewrote, for text that was not UTF-8
  int64_t left = 0;       // records holding such text that the repair left as they were
};

// Reports, one line each on report, entries whose category does not exist, additional lines
// without an entry, records of a file whose unique keys collide under the fold (named; the
// repair never touches them), a key column that differs from the key field of its record,
// records of the wrong length, records with a text field that has no NUL within it (naming
// the fields), records whose text fields (each up to its NUL) are not UTF-8, naming the
// fields, and each database (the data files and accounts.db) that fails SQLite's integrity
// check; then the account names that look alike or break the rules for new names
// (check_names.h; never changed, by the repair neither); then one summary line. The host refuses to read a record of the wrong length, with
// a field without its NUL or with a key column that differs from it. A file whose keys an
// older fold made is reported alone, for every other check needs its keys. Reads beside a
// running host when not repairing (see Snapshot).
// With repair, takes the directory's lock (Busy while a host holds it), opens the data files
// for writing, which refolds those whose keys an older fold made as the host does at start-up
// (each named on report; a data file that fails the integrity check is never refolded), and
// repairs them as repair_files does.
Status check_directory(const std::filesystem::path& dir, bool repair, std::ostream& report,
                       CheckCounts* counts = nullptr, const Tally& progress = {});
// The same check of the directory in the PostgreSQL database a libpq conninfo names, read in
// one snapshot of the three tables (see Snapshot::open_pg), its account names from the
// database's account tables; the server's own checks stand for SQLite's integrity check.
// With repair, connects and repairs the tables as repair_tables does.
Status check_database(const std::string& conninfo, bool repair, std::ostream& report,
                      CheckCounts* counts = nullptr, const Tally& progress = {});

// The repair, in files (categories, entries, lines of dir, open for writing, none in a
// transaction: the running host's own between two of its calls, or check_directory's), as one
// transaction of each file, all begun first: nothing is written when a data file fails the
// integrity check (Invalid). It files again under their key fields the records whose key
// columns differ from them, when the record is whole (its length right, every text with its
// NUL), and checks what they hold. Then it removes the entries without a category together
// with their lines, and the lines without an entry; it removes nothing else (a record of the
// wrong length or with a text without its NUL is never touched: where its text ends cannot be
// told). Then it rewrites each text that is not UTF-8 with one U+FFFD for each run of bad
// bytes, cut to its field without splitting a character. Keys stay tied: a category's new name
// goes to its entries and into their composite keys and their lines' keys, all rewritten or
// none; a rewrite whose new unique key another record holds, or another rewrite gives, is left
// out with all tied to it, each named on report ("left alone"). When a key column still
// differs from its record (one that is not whole) the orphans and ties cannot be told: the
// refiling stands, nothing more is changed, and the result is Invalid. A failed read or write
// rolls every file back and says so: every file is as it was. Then the files commit, lines
// first and categories last; a commit refused after another stood undoes the rest and names
// what stands, which the next repair completes (a child whose parent takes its key once
// repaired is no orphan). Each change is named on report once all committed, then the summary
// line. counts, when given, receives the figures (its changes 0 when nothing stands); findings
// are the records refiled and what the check then found. progress, when given, is told of the
// records checked of all the data files hold.
Status repair_files(const std::array<btv::File*, 3>& files, const std::filesystem::path& dir,
                    std::ostream& report, CheckCounts* counts = nullptr,
                    const Tally& progress = {});

// The same repair of the three tables of a PostgreSQL database, open on db (the running
// host's own between two of its calls, or check_database's; no transaction open) through
// files, its tables as open_pg_files opens them: in one transaction across the three, so it
// commits whole or not at all, and nothing is named as changed unless it stands. The
// transaction locks the tables against writes first, waiting a second at most for writes in
// progress (other hosts serving the database read on; their writes wait for it, and fail as
// busy past their lock timeout), and reads the
// account names from conninfo. A repair that another session's change or lock overtakes
// (busy) is run again from the start, three tries in all; then the result is Busy, saying
// another host changed the directory meanwhile and the repair changed nothing.
Status repair_tables(btv::pg::Database& db, const std::array<btv::KeyedFile*, 3>& files,
                     const std::string& conninfo, std::ostream& report,
                     CheckCounts* counts = nullptr, const Tally& progress = {});

// ---- backup -----------------------------------------------------------------------------

// Copies dir to dest while a host may run: each database (the three data files and
// accounts.db when present) through SQLite's online backup, each as of one moment, plus
// qorzl.msg, QORZL.MDF and qorzl.conf when present. Whatever the umask and the originals'
// modes, dest (made, or the empty folder found) is left 0700 and every copy in it 0600.
// Refuses a dest that exists and is not an empty folder. Each copied database is verified (integrity check) and the copy's directory is
// checked; the findings, if any, go to report (the source holds them too). On failure
// removes what it made in dest.
Status backup_directory(const std::filesystem::path& dir, const std::filesystem::path& dest,
                        std::ostream& report);

// ---- reading beside a running host -------------------------------------------------------

enum class DataFile { categories = 0, entries = 1, lines = 2 };

class PgView;  // a Snapshot's PostgreSQL side
class PgRows;

// A read-only view of the three data files of a directory. Each file is read in one read
// transaction; the three are begun one right after the other, lines first and categories
// last, so a record added beside it is never seen without the record it belongs to.
// Not copyable; ends its transactions and closes its connections when destroyed.
class Snapshot {
 public:
  // Opens the data files of dir read-only and begins the read transactions. Refuses a
  // missing file, a file that is not a keyed record file (or of a newer version), or one
  // whose record length or keys are not the directory's, with a status naming the file.
  // Opens a file whose key columns an older fold made, too (see stale()).
  static Status open(const std::filesystem::path& dir, std::unique_ptr<Snapshot>* out);
  // A view through the connections of files (categories, entries, lines), each inside its
  // transaction (begun; see btv::File::connection), so it sees what they wrote and what they
  // write while it lives. The files must outlive it; it ends none of their transactions.
  // Refuses a file whose record length or keys are not the directory's.
  static Status within(const std::array<btv::File*, 3>& files, std::unique_ptr<Snapshot>* out);
  // The three tables of the PostgreSQL database a libpq conninfo names, read in one
  // REPEATABLE READ transaction of a connection of its own, with the same refusals (NotFound
  // for a database without qorzl's tables). db() is null for each.
  static Status open_pg(const std::string& conninfo, std::unique_ptr<Snapshot>* out);
  // A view of the three tables inside db's open transaction (begun), as within() is of the
  // SQLite files: it sees what db's files wrote and write while it lives, and ends nothing.
  static Status within_pg(btv::pg::Database& db, std::unique_ptr<Snapshot>* out);
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // The file's name, as the directory's files are named ("qorzlrec.dat").
  static const char* name(DataFile f);
  sqlite3* db(DataFile f) const;
  bool on_pg() const { return pg_ != nullptr; }

  // Why file f's key columns are not this qorzl's fold ("fold version 1, ASCII letters
  // only"): lookups by folded key would miss, so its keys are of no use until the file is
  // refolded (the host does it at start-up). Empty when they are.
  const std::string& stale(DataFile f) const;
  // Invalid, naming the first such file, how to refold it and what waits for it, when one is
  // stale; Ok otherwise.
  Status require_current(std::string_view waiting) const;

  // One pass over a file in key k's order (equal keys by position). Valid while the
  // snapshot lives; the views of a row are valid until the next call of next().
  class Cursor {
   public:
    // Moves to the next record; false at the end or on error (see status()).
    bool next();
    int32_t pos() const;
    std::string_view key() const;  // the key column's folded bytes
    std::string_view rec() const;  // the record's bytes, any length; empty for key-only cursors
    std::string_view key(int j) const;  // key j's column; empty for key-only cursors
    const Status& status() const { return status_; }

   private:
    std::string_view column(int c) const;

   private:
    friend class Snapshot;
    sql::Stmt stmt_;
    std::shared_ptr<PgRows> rows_;  // on PostgreSQL, in place of stmt_
    bool with_rec_ = false;
    std::string file_;
    Status status_;
  };
  // How many records file f holds, as of the snapshot; 0 when SQLite cannot tell.
  int64_t count(DataFile f) const;
  // A cursor over file f in key k's order; with_rec false reads keys and positions only
  // (from the index alone). Fails for a bad key number.
  Status cursor(DataFile f, int k, bool with_rec, Cursor* out);

  // The first record (by position) of file f whose key k column equals folded_key: its
  // bytes into *rec and its position into *pos; *pos 0 and *rec untouched when there is none.
  Status find(DataFile f, int k, std::string_view folded_key, std::string* rec, int32_t* pos);
  // The bytes of file f's record at pos into *rec; NotFound when no record is there.
  Status at(DataFile f, int32_t pos, std::string* rec);

 private:
  Snapshot() = default;
  static Status adopt(std::unique_ptr<PgView> view, const std::array<std::string, 3>& stale,
                      std::unique_ptr<Snapshot>* out);
  struct Conn {
    sql::Db db;                  // owned: a snapshot of its own
    sqlite3* borrowed = nullptr;  // a file's, inside its transaction
    sql::Stmt find[2];  // per key, prepared on first use
    sql::Stmt at;       // prepared on first use
    std::string stale;
  };
  Conn conns_[3];
  std::shared_ptr<PgView> pg_;
};

// The text of a fixed-size record field: its bytes up to the first NUL, or all of them.
std::string_view field_text(const char* field, std::size_t size);

}  // namespace qorzl::tools
