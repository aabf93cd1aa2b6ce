// The move of a data directory to PostgreSQL (see migrate.h): one transaction that makes the
// tables, copies every row and checks the counts before it commits.
#include "tools/migrate.h"

#include <libpq-fe.h>

#include <array>
#include <memory>
#include <system_error>

#include "btv/ops.h"
#include "btv/pg.h"
#include "host/accounts.h"
#include "host/dirlock.h"
#include "tools/dirtools.h"
#include "tools/pg_files.h"

namespace qorzl::tools {

namespace {

// Moves a directory's records and accounts into PostgreSQL, all of it or none. migrate_directory
// takes the lock, opens the snapshot, reads the accounts into memory and only then connects; a
// Move does the rest inside one transaction. One Status is threaded through its steps, so the
// first failure skips the others and ends in the rollback. The DataFile values serve as indexes
// here, so the counters, the opened files and kDataFiles must all keep the order categories,
// entries, lines.
constexpr DataFile kFiles[] = {DataFile::categories, DataFile::entries, DataFile::lines};

// Every account row of dir, or none when dir has no account database.
Status read_accounts(const std::filesystem::path& dir, host::AccountRows* out) {
  const std::filesystem::path path = dir / host::kAccountsFile;
  std::error_code ec;
  // Without the file *out stays as the caller made it, so check_counts later expects zero rows in
  // the account tables.
  if (!std::filesystem::exists(path, ec)) return Status::Ok();
  std::unique_ptr<host::AccountDb> accounts;
  Status s = host::AccountDb::open(path, {}, &accounts);
  return s.ok() ? accounts->rows(out) : s;
}

// The rows the account tables hold, counted inside the open transaction.
Status count_accounts(btv::pg::Database& db, int64_t* accounts, int64_t* keys) {
  // The query runs on the connection that holds the open transaction; another connection would not
  // see the rows before the commit.
  return db.within([&](pg_conn* c) {
    PGresult* r = PQexec(c, "SELECT (SELECT count(*) FROM accounts), (SELECT count(*) FROM ssh_keys)");
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    if (ok) {
      *accounts = std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10);
      *keys = std::strtoll(PQgetvalue(r, 0, 1), nullptr, 10);
    }
    // The message belongs to the result, so it is copied before PQclear frees it. libpq ends its
    // messages with a newline, which is dropped to keep the reason on one line.
    std::string why = ok ? "" : PQresultErrorMessage(r);
    PQclear(r);
    if (!why.empty() && why.back() == '\n') why.pop_back();
    return ok ? Status::Ok() : Status::IoError("cannot count the accounts: " + why);
  });
}

// Holds references only, so the options, the snapshot and the account rows must outlive it. done_
// is never set back, so one Move serves one run.
class Move {
 public:
  Move(const MigrateOptions& options, Snapshot& snap, const host::AccountRows& accounts)
      : options_(options), snap_(snap), accounts_(accounts) {
    // The total is fixed before any row is written: 3 categories, 5 entries, 2 line records, 4
    // accounts and 1 key make 15.
    for (DataFile f : kFiles) total_ += snap.count(f);
    total_ += static_cast<int64_t>(accounts.accounts.size() + accounts.ssh_keys.size());
  }

  // copy counts up in *summary directly, so it must come in with zeros. The two account counts are
  // filled in only after the commit.
  Status run(btv::pg::Database& db, MigrateSummary* summary) {
    Status s = db.begin();
    if (s.ok()) s = create_pg_files(db);
    std::array<std::unique_ptr<btv::KeyedFile>, 3> files;
    if (s.ok()) s = open_pg_files(db, options_.files, &files);
    int64_t* copied[] = {&summary->categories, &summary->entries, &summary->lines};
    for (DataFile f : kFiles) {
      const int i = static_cast<int>(f);
      if (s.ok()) s = copy(db, f, *files[static_cast<std::size_t>(i)], copied[i]);
    }
    if (s.ok()) s = db.within([&](pg_conn* c) { return host::put_pg_account_rows(c, accounts_); });
    // The account rows are reported in one step once all are put: with 10 records and 5 account
    // rows the tally goes from 10 to 15.
    if (s.ok()) tell(static_cast<int64_t>(accounts_.accounts.size() + accounts_.ssh_keys.size()));
    if (s.ok()) s = check_counts(db, files, summary);
    if (s.ok()) s = db.commit();
    // Only the message changes here; the code stays Exists, so a caller can still tell this
    // refusal from a failed write.
    if (s.code() == Status::Code::exists) {
      s = Status::Exists(db.name() + " holds qorzl's tables already (" + s.message() +
                         "); a directory moves into an empty database only");
    }
    if (!s.ok()) {
      // The rollback comes before the status that says nothing was moved, and the summary is
      // cleared so that no count of undone rows gets out.
      db.rollback();
      *summary = {};
      return btv::with_code(s.code(), s.message() + "; nothing was moved: " + db.name() +
                                     " is as it was");
    }
    summary->accounts = static_cast<int64_t>(accounts_.accounts.size());
    summary->ssh_keys = static_cast<int64_t>(accounts_.ssh_keys.size());
    return s;
  }

 private:
  void tell(int64_t rows) {
    done_ += rows;
    if (options_.progress) options_.progress(done_, total_);
  }

  // The file's records in the order of their positions, sent without waiting for each.
  Status copy(btv::pg::Database& db, DataFile f, btv::KeyedFile& to, int64_t* copied) {
    const std::string from = Snapshot::name(f);
    sql::Stmt st;
    // The order matters because the target numbers the records afresh: sorted by pos, they keep
    // their sequence even where the old positions had gaps.
    if (sql::prepare(snap_.db(f), "SELECT pos, rec FROM records ORDER BY pos", &st) != SQLITE_OK) {
      return Status::IoError(from + ": cannot be read: " + sqlite3_errmsg(snap_.db(f)));
    }
    // Declared outside the loop because its last value tells a finished read from a broken one,
    // which is tested below.
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      const int64_t pos = sqlite3_column_int64(st.get(), 0);
      const std::string_view rec = sql::column_bytes(st.get(), 1);
      // append is given a pointer without a length, so a record of another size must be stopped
      // here; a shorter one would be read past its end.
      if (rec.size() != static_cast<std::size_t>(to.reclen())) {
        return Status::Corrupt(from + ": the record at position " + std::to_string(pos) + " is " +
                               std::to_string(rec.size()) + " bytes long, not " +
                               std::to_string(to.reclen()) + " (qorzl check names it)");
      }
      // Since the sends are not waited for, a refusal can surface at a later append: one for
      // position 7 may be seen while 9 is sent, hence "at or before".
      if (Status s = db.append(to, rec.data()); !s.ok()) {
        return btv::with_code(s.code(), from + ": a record at or before position " +
                                            std::to_string(pos) + " was refused: " + s.message());
      }
      ++*copied;
      tell(1);
    }
    // An error in the middle of the read also ends the loop; without this test a partly read file
    // would pass for a whole one.
    if (rc != SQLITE_DONE) return Status::IoError(from + ": cannot be read: " + sqlite3_errmsg(snap_.db(f)));
    return Status::Ok();
  }

  Status check_counts(btv::pg::Database& db, const std::array<std::unique_ptr<btv::KeyedFile>, 3>& files,
                      const MigrateSummary* summary) {
    struct Table {
      std::string name;
      int64_t source;
      int64_t target;
    };
    std::vector<Table> tables;
    const int64_t copied[] = {summary->categories, summary->entries, summary->lines};
    for (DataFile f : kFiles) {
      const auto i = static_cast<std::size_t>(f);
      // The source counted as of the snapshot, besides the rows this run copied.
      const int64_t source = snap_.count(f);
      // Tests the reading side first, so records lost while reading are reported against the
      // source file and not as a difference in the database.
      if (source != copied[i]) {
        return Status::Corrupt(std::string(Snapshot::name(f)) + ": " + std::to_string(copied[i]) +
                               " records were read of the " + std::to_string(source) + " it holds");
      }
      tables.push_back({pg_table(kDataFiles[i]), source, files[i]->count()});
    }
    int64_t accounts = -1, keys = -1;
    Status s = count_accounts(db, &accounts, &keys);
    if (!s.ok()) return s;
    tables.push_back({"accounts", static_cast<int64_t>(accounts_.accounts.size()), accounts});
    tables.push_back({"ssh_keys", static_cast<int64_t>(accounts_.ssh_keys.size()), keys});
    for (Table& t : tables) {
      // Runs before the comparison, so a count changed here, say 4 for a source of 5, takes the
      // same way to the rollback as a real mismatch.
      if (options_.recount) options_.recount(t.name, &t.target);
      if (t.target != t.source) {
        return Status::Corrupt("the counts differ: " + db.name() + "'s table " + t.name + " holds " +
                               std::to_string(t.target) + " rows where the directory holds " +
                               std::to_string(t.source));
      }
    }
    return Status::Ok();
  }

  const MigrateOptions& options_;
  Snapshot& snap_;
  const host::AccountRows& accounts_;
  int64_t total_ = 0;
  int64_t done_ = 0;
};

// A conninfo value as libpq's keyword form reads it back.
std::string quoted_value(const std::string& v) {
  // An empty value needs the quotes too, or nothing would stand after the equals sign.
  const bool plain = !v.empty() && v.find_first_of(" \t\n\r'\\") == std::string::npos;
  if (plain) return v;
  std::string q = "'";
  for (char c : v) {
    // Quotes and backslashes get a backslash before them: it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') q += '\\';
    q += c;
  }
  return q + "'";
}

// A TOML basic string.
std::string toml_string(const std::string& v) {
  std::string q = "\"";
  for (char c : v) {
    // This escaping comes on top of quoted_value's: 'it\'s' is written as "'it\\'s'", and a TOML
    // reader gets the libpq form back.
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

}  // namespace

Status migrate_directory(const std::filesystem::path& dir, const MigrateOptions& options,
                         MigrateSummary* summary) {
  // Declared first, so it is destroyed last: the lock is let go only after the snapshot and the
  // connection are gone.
  host::DirLock lock;
  Status s = lock_directory(dir, &lock);
  if (s.code() == Status::Code::busy) {
    return Status::Busy(s.message() + "; stop it before moving the directory");
  }
  if (!s.ok()) return s;
  std::unique_ptr<Snapshot> snap;
  s = Snapshot::open(dir, &snap);
  // Asked before the database is opened, so a directory that is refused never causes a connection.
  if (s.ok()) s = snap->require_current("the move");
  if (!s.ok()) return s;
  host::AccountRows accounts;
  s = read_accounts(dir, &accounts);
  if (!s.ok()) return s;
  std::unique_ptr<btv::pg::Database> db;
  s = btv::pg::Database::open(options.conninfo, options.files, &db);
  if (!s.ok()) return s;
  // A local summary lets the caller pass null. After a failed run it holds zeros; the earlier
  // returns leave the caller's summary untouched.
  MigrateSummary got;
  s = Move(options, *snap, accounts).run(*db, &got);
  if (summary) *summary = got;
  return s;
}

std::string files_settings(const std::string& conninfo, bool* had_password) {
  if (had_password) *had_password = false;
  char* err = nullptr;
  // Fills in just the options the string names, without defaults. A string that does not parse
  // gives null, so the loop does nothing and the database value comes out empty.
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &err);
  PQfreemem(err);
  std::string kept;
  // The array ends at an entry with a null keyword. The settings come out in the array's order,
  // which need not be that of the string given.
  for (PQconninfoOption* o = parsed; o && o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    if (std::string_view(o->keyword) == "password") {
      if (had_password) *had_password = true;
      continue;
    }
    if (!kept.empty()) kept += ' ';
    kept += std::string(o->keyword) + "=" + quoted_value(o->val);
  }
  PQconninfoFree(parsed);
  return "backend = \"postgresql\"\ndatabase = " + toml_string(kept) + "\n";
}

std::string migrate_counts(const MigrateSummary& m) {
  // Only 1 takes the singular: 0 gives "0 categories" and 1 gives "1 category".
  auto n = [](int64_t v, const char* one, const char* many) {
    return std::to_string(v) + " " + (v == 1 ? one : many);
  };
  return n(m.categories, "category", "categories") + ", " + n(m.entries, "entry", "entries") + ", " +
         n(m.lines, "record of additional lines", "records of additional lines") + ", " +
         n(m.accounts, "account", "accounts") + " and " + n(m.ssh_keys, "SSH key", "SSH keys");
}

}  // namespace qorzl::tools
