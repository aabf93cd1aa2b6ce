// The account database in one SQLite file, in WAL mode (see account_store.h).
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/private_files.h"
#include "host/account_store.h"

namespace qorzl::host {

namespace {

constexpr int kApplicationId = 0x71727a6c;  // "qrzl"
// 1: keys separated by spaces (keys had none); 2: one a line; 3: the terminal settings;
// 4: the SSH public keys; 5: the names' look-alike skeletons. Opening converts an older
// version (see upgrade_sql).
constexpr int kSchemaVersion = 5;

// Each name's skeleton (names.h), indexed, so that a new name is matched against every name
// taken in one lookup. Not unique: look-alike pairs made before it are kept (qorzl check
// reports them). The properties table records what the skeletons were made with.
constexpr std::string_view kSkeletonColumn = "skeleton TEXT NOT NULL DEFAULT ''";
constexpr std::string_view kSkeletonIndex =
    "CREATE INDEX accounts_by_skeleton ON accounts (skeleton);"
    "CREATE TABLE properties (name TEXT PRIMARY KEY, value TEXT NOT NULL);";

// An account's SSH public keys, listed in the order they were added. The fingerprint and
// the blob are each held once per account, by the account's stored spelling of its name.
constexpr std::string_view kSshKeysTable =
    "CREATE TABLE ssh_keys ("
    "  account TEXT NOT NULL COLLATE NOCASE,"
    "  type TEXT NOT NULL,"
    "  blob TEXT NOT NULL,"
    "  fingerprint TEXT NOT NULL,"
    "  comment TEXT NOT NULL DEFAULT '',"
    "  UNIQUE (account, fingerprint),"
    "  UNIQUE (account, blob));";

std::string schema() {
  std::string sql =
      "CREATE TABLE accounts ("
      "  name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
      "  keys TEXT NOT NULL DEFAULT '',"
      "  hash TEXT NOT NULL,"
      "  created INTEGER NOT NULL,"
      "  last_login INTEGER NOT NULL DEFAULT 0";
  for (std::string_view column : kSettingsColumns) sql += ", " + std::string(column);
  return sql + ", " + std::string(kSkeletonColumn) + "); " + std::string(kSshKeysTable) +
         std::string(kSkeletonIndex);
}

// What takes a database of version `from` to the next one.
std::string upgrade_sql(int64_t from) {
  std::string sql;
  if (from == 1) sql = "UPDATE accounts SET keys = replace(keys, ' ', char(10));";
  if (from == 2) {
    for (std::string_view column : kSettingsColumns) {
      sql += "ALTER TABLE accounts ADD COLUMN " + std::string(column) + ";";
    }
  }
  if (from == 3) sql = std::string(kSshKeysTable);  // no account held a key before
  if (from == 4) {
    // The skeletons themselves are made after, as every change of their data makes them.
    sql = "ALTER TABLE accounts ADD COLUMN " + std::string(kSkeletonColumn) + ";" +
          std::string(kSkeletonIndex);
  }
  return sql;
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

// One prepared statement, finalised when it goes out of scope.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& text(int i, std::string_view v) {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    return *this;
  }
  Stmt& integer(int i, int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE, or an error code (a failed prepare or bind gives its code).
  int step() {
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW && rc_ != SQLITE_DONE) return rc_;
    rc_ = sqlite3_step(stmt_);
    return rc_;
  }
  std::string column_text(int i) const {
    const unsigned char* p = sqlite3_column_text(stmt_, i);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
             : std::string();
  }
  int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
  int rc() const { return rc_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

Preferences preferences_at(const Stmt& st, int first) {
  return preferences_from(st.column_text(first), st.column_text(first + 1),
                          st.column_text(first + 2));
}

// An account as list and find give it, from a row of kInfoColumns.
constexpr std::string_view kInfoColumns =
    "name, keys, created, last_login, charset, colour, paging";

AccountInfo info_at(const Stmt& st) {
  return {st.column_text(0), split_keys(st.column_text(1)), st.column_int(2), st.column_int(3),
          preferences_at(st, 4)};
}

SshKey ssh_key_at(const Stmt& st) {
  return {st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3)};
}

Status sql_error(const std::string& file, sqlite3* db, int rc) {
  int primary = rc & 0xFF;
  std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    return Status::Busy(file + ": busy, another program is writing it (" + why + ")");
  }
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) {
    return Status::Corrupt(file + ": not an account database (" + why + ")");
  }
  return Status::IoError(file + ": " + why);
}

Status exec(const std::string& file, sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  sqlite3_free(err);
  return rc == SQLITE_OK ? Status::Ok() : sql_error(file, db, rc);
}

void remove_files(const std::string& file) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix, ec);
}

class SqliteStore final : public AccountStore {
 public:
  SqliteStore(std::string file, DbPtr db, int64_t version, bool durable)
      : file_(std::move(file)), db_(std::move(db)), version_(version), durable_(durable) {}

  Status write(const std::function<Status()>& fn) override {
    // IMMEDIATE takes the write lock first, so a writer beside us makes us wait, not fail.
    Status s = exec(file_, db(), "BEGIN IMMEDIATE");
    if (!s.ok()) return s;
    s = fn();
    if (s.ok()) s = exec(file_, db(), "COMMIT");
    if (!s.ok()) exec(file_, db(), "ROLLBACK");
    return s;
  }

  bool outdated() override { return version_ < kSchemaVersion; }

  Status convert() override {
    int64_t found = 0;
    {
      // Finalised before the table is altered, which no open statement may hold up.
      Stmt version(db(), "PRAGMA user_version");
      if (version.step() != SQLITE_ROW) return fail(version.rc());
      found = version.column_int(0);
    }
    std::string sql;
    for (int64_t v = found; v < kSchemaVersion; ++v) sql += upgrade_sql(v);
    if (sql.empty()) return Status::Ok();
    sql += "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
    return exec(file_, db(), sql.c_str());
  }

  Status skeleton_version(std::string* out) override {
    // A version before the skeletons has no properties table: unknown, as for no row.
    Stmt st(db(), "SELECT value FROM properties WHERE name = 'skeletons'");
    *out = st.step() == SQLITE_ROW ? st.column_text(0) : std::string();
    return Status::Ok();
  }

  Status names(std::vector<std::pair<int64_t, std::string>>* out) override {
    Stmt all(db(), "SELECT rowid, name FROM accounts");
    int rc;
    while ((rc = all.step()) == SQLITE_ROW) out->emplace_back(all.column_int(0), all.column_text(1));
    return rc == SQLITE_DONE ? Status::Ok() : fail(rc);
  }

  Status set_skeleton(int64_t row, const std::string& skeleton) override {
    Stmt st(db(), "UPDATE accounts SET skeleton = ? WHERE rowid = ?");
    return done(st.text(1, skeleton).integer(2, row).step());
  }

  Status set_skeleton_version(const std::string& version) override {
    Stmt st(db(), "INSERT OR REPLACE INTO properties (name, value) VALUES ('skeletons', ?)");
    return done(st.text(1, version).step());
  }

  Status spelling(std::string_view name, std::optional<std::string>* out) override {
    Stmt st(db(), "SELECT name FROM accounts WHERE name = ?");
    return one(st.text(1, name), out, [&] { return st.column_text(0); });
  }

  Status skeleton_taken(const std::vector<std::string>& probes,
                        std::optional<std::string>* out) override {
    Stmt st(db(), "SELECT name FROM accounts WHERE skeleton IN (?, ?) LIMIT 1");
    return one(st.text(1, probes.front()).text(2, probes.back()), out,
               [&] { return st.column_text(0); });
  }

  Status insert(const NewAccount& a) override {
    Stmt st(db(), "INSERT INTO accounts (name, keys, hash, created, last_login, skeleton) "
                  "VALUES (?, ?, ?, ?, 0, ?)");
    int rc = st.text(1, a.name).text(2, join_keys(a.keys)).text(3, a.hash)
                 .integer(4, a.created).text(5, a.skeleton).step();
    if (rc == SQLITE_CONSTRAINT_UNIQUE) return Status::Exists("");
    return done(rc);
  }

  Status remove(std::string_view name) override {
    Stmt st(db(), "DELETE FROM accounts WHERE name = ?");
    return done(st.text(1, name).step());
  }

  Status keys(std::string_view name, std::optional<std::vector<std::string>>* out) override {
    Stmt st(db(), "SELECT keys FROM accounts WHERE name = ?");
    return one(st.text(1, name), out, [&] { return split_keys(st.column_text(0)); });
  }

  Status set_keys(std::string_view name, const std::vector<std::string>& keys) override {
    Stmt st(db(), "UPDATE accounts SET keys = ? WHERE name = ?");
    return done(st.text(1, join_keys(keys)).text(2, name).step());
  }

  Status other_sysops(std::string_view name, int64_t* count) override {
    Stmt st(db(),
            "SELECT count(*) FROM accounts WHERE name <> ? AND "
            "instr(char(10) || keys || char(10), char(10) || 'SYSOP' || char(10)) > 0");
    int rc = st.text(1, name).step();
    if (rc != SQLITE_ROW) return fail(rc);
    *count = st.column_int(0);
    return Status::Ok();
  }

  Status set_hash(std::string_view name, std::string_view hash,
                  std::optional<std::string_view> old_hash, bool* changed) override {
    Stmt st(db(), old_hash ? "UPDATE accounts SET hash = ? WHERE name = ? AND hash = ?"
                           : "UPDATE accounts SET hash = ? WHERE name = ?");
    st.text(1, hash).text(2, name);
    if (old_hash) st.text(3, *old_hash);
    return changes(st.step(), changed);
  }

  Status preferences(std::string_view name, std::optional<Preferences>* out) override {
    Stmt st(db(), "SELECT charset, colour, paging FROM accounts WHERE name = ?");
    return one(st.text(1, name), out, [&] { return preferences_at(st, 0); });
  }

  Status set_preferences(std::string_view name, const Preferences& p) override {
    Stmt st(db(), "UPDATE accounts SET charset = ?, colour = ?, paging = ? WHERE name = ?");
    return done(st.text(1, charset_word(p.charset))
                    .text(2, colour_word(p.colour))
                    .text(3, paging_word(p.paging))
                    .text(4, name)
                    .step());
  }

  Status record_login(std::string_view name, int64_t when, bool* changed) override {
    // The time of a login is no change anyone waits to see kept: it does not wait for the
    // disk, so a storm of logins does not queue on it. A power loss may take the latest ones,
    // never an account; the next commit that waits syncs them with it.
    if (durable_) {
      Status s = exec(file_, db(), "PRAGMA synchronous=NORMAL");
      if (!s.ok()) return s;
    }
    Status s;
    {
      Stmt st(db(), "UPDATE accounts SET last_login = ? WHERE name = ?");
      s = changes(st.integer(1, when).text(2, name).step(), changed);
    }  // finalized: a pragma is not changed while a statement runs
    if (durable_) {
      Status back = exec(file_, db(), "PRAGMA synchronous=FULL");
      if (!back.ok()) return back;
    }
    return s;
  }

  Status rows(AccountRows* out) override {
    Status s = exec(file_, db(), "BEGIN");  // one read transaction: all three as of one moment
    if (!s.ok()) return s;
    s = read_rows(out);
    exec(file_, db(), s.ok() ? "COMMIT" : "ROLLBACK");
    return s;
  }

  Status list(std::vector<AccountInfo>* out) override {
    const std::string sql = "SELECT " + std::string(kInfoColumns) + " FROM accounts ORDER BY name";
    Stmt st(db(), sql.c_str());
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) out->push_back(info_at(st));
    return rc == SQLITE_DONE ? Status::Ok() : fail(rc);
  }

  Status read_rows(AccountRows* out) {
    Stmt a(db(), "SELECT name, keys, hash, created, last_login, charset, colour, paging, "
                 "skeleton FROM accounts ORDER BY rowid");
    int rc;
    while ((rc = a.step()) == SQLITE_ROW) {
      out->accounts.push_back({a.column_text(0), a.column_text(1), a.column_text(2),
                               a.column_int(3), a.column_int(4), a.column_text(5),
                               a.column_text(6), a.column_text(7), a.column_text(8)});
    }
    if (rc != SQLITE_DONE) return fail(rc);
    Stmt k(db(), "SELECT account, type, blob, fingerprint, comment FROM ssh_keys ORDER BY rowid");
    while ((rc = k.step()) == SQLITE_ROW) {
      out->ssh_keys.push_back({k.column_text(0), {k.column_text(1), k.column_text(2),
                                                  k.column_text(3), k.column_text(4)}});
    }
    if (rc != SQLITE_DONE) return fail(rc);
    return skeleton_version(&out->skeleton_version);
  }

  Status find(std::string_view name, std::optional<AccountInfo>* out) override {
    const std::string sql =
        "SELECT " + std::string(kInfoColumns) + " FROM accounts WHERE name = ?";
    Stmt st(db(), sql.c_str());
    return one(st.text(1, name), out, [&] { return info_at(st); });
  }

  Status login(std::string_view name, std::optional<LoginRecord>* out) override {
    Stmt st(db(), "SELECT name, keys, hash, charset, colour, paging FROM accounts WHERE name = ?");
    return one(st.text(1, name), out, [&] {
      return LoginRecord{st.column_text(0), split_keys(st.column_text(1)), st.column_text(2),
                         preferences_at(st, 3)};
    });
  }

  Status add_ssh_key(std::string_view account, const SshKey& k) override {
    Stmt st(db(), "INSERT INTO ssh_keys (account, type, blob, fingerprint, comment) "
                  "VALUES (?, ?, ?, ?, ?)");
    int rc = st.text(1, account).text(2, k.type).text(3, k.blob).text(4, k.fingerprint)
                 .text(5, k.comment).step();
    if (rc == SQLITE_CONSTRAINT_UNIQUE) return Status::Exists("");
    return done(rc);
  }

  Status remove_ssh_key(std::string_view name, std::string_view fingerprint,
                        bool* removed) override {
    Stmt st(db(), "DELETE FROM ssh_keys WHERE account = ? AND fingerprint = ?");
    return changes(st.text(1, name).text(2, fingerprint).step(), removed);
  }

  Status drop_ssh_keys(std::string_view name) override {
    Stmt st(db(), "DELETE FROM ssh_keys WHERE account = ?");
    return done(st.text(1, name).step());
  }

  Status ssh_keys(std::string_view name, std::vector<SshKey>* out) override {
    Stmt st(db(), "SELECT type, blob, fingerprint, comment FROM ssh_keys "
                  "WHERE account = ? ORDER BY rowid");
    st.text(1, name);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) out->push_back(ssh_key_at(st));
    return rc == SQLITE_DONE ? Status::Ok() : fail(rc);
  }

  Status find_ssh_key(std::string_view name, std::string_view key, bool by_fingerprint,
                      std::optional<SshKey>* out) override {
    Stmt st(db(), by_fingerprint ? "SELECT type, blob, fingerprint, comment FROM ssh_keys "
                                   "WHERE account = ? AND fingerprint = ?"
                                 : "SELECT type, blob, fingerprint, comment FROM ssh_keys "
                                   "WHERE account = ? AND blob = ?");
    return one(st.text(1, name).text(2, key), out, [&] { return ssh_key_at(st); });
  }

 private:
  sqlite3* db() const { return db_.get(); }
  Status fail(int rc) const { return sql_error(file_, db(), rc); }
  Status done(int rc) const { return rc == SQLITE_DONE ? Status::Ok() : fail(rc); }
  Status changes(int rc, bool* changed) const {
    if (rc != SQLITE_DONE) return fail(rc);
    *changed = sqlite3_changes(db()) > 0;
    return Status::Ok();
  }
  // The first row of st as row() reads it, or none.
  template <class T, class F>
  Status one(Stmt& st, std::optional<T>* out, F row) const {
    int rc = st.step();
    out->reset();
    if (rc == SQLITE_DONE) return Status::Ok();
    if (rc != SQLITE_ROW) return fail(rc);
    *out = row();
    return Status::Ok();
  }

  std::string file_;
  DbPtr db_;
  int64_t version_;
  bool durable_;
};

// Readers and a writer must not block each other, so the host never waits for a tool: a
// database that stays in another journal mode (SQLite answers with the mode it kept) is
// refused.
Status wal(const std::string& file, sqlite3* db) {
  Stmt st(db, "PRAGMA journal_mode=WAL");
  int rc = st.step();
  if (rc != SQLITE_ROW) return sql_error(file, db, rc);
  const std::string mode = st.column_text(0);
  if (mode != "wal") {
    return Status::IoError(file + ": cannot be put in WAL journal mode (it stays in " + mode +
                           " mode)");
  }
  return Status::Ok();
}

}  // namespace

Status create_sqlite_store(const std::string& file) {
  // Made by hand first so that only its owner can read the hashes; SQLite gives its WAL
  // and shared-memory files the same mode.
  int fd = open_private(file.c_str(), O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) {
    if (errno == EEXIST) return Status::Exists(file + ": exists already");
    return Status::IoError(file + ": cannot be made: " + std::generic_category().message(errno));
  }
  ::close(fd);
  Status s;
  {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    DbPtr db(raw);
    if (rc != SQLITE_OK) {
      s = sql_error(file, db.get(), rc);
    } else {
      const std::string setup = "PRAGMA journal_mode=WAL; BEGIN; " + schema() +
                                " INSERT INTO properties (name, value) VALUES ('skeletons', '" +
                                name_skeleton_version() + "');" +
                                " PRAGMA application_id=" + std::to_string(kApplicationId) +
                                "; PRAGMA user_version=" + std::to_string(kSchemaVersion) +
                                "; COMMIT;";
      s = exec(file, db.get(), setup.c_str());
    }
  }
  if (!s.ok()) remove_files(file);
  return s;
}

Status open_sqlite_store(const std::string& file, const AccountOptions& options,
                         std::unique_ptr<AccountStore>* out) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    if (!std::filesystem::exists(file)) {
      return Status::NotFound(file + ": missing (qorzl init makes it)");
    }
    return sql_error(file, raw, rc);
  }
  sqlite3_busy_timeout(raw, options.busy_timeout_ms);
  sqlite3_extended_result_codes(raw, 1);

  int64_t app_id = 0;
  int64_t version = 0;
  {
    // Finalised before the journal mode is set, which no open statement may hold up.
    Stmt id(raw, "PRAGMA application_id");
    rc = id.step();
    if (rc != SQLITE_ROW) return sql_error(file, raw, rc);
    Stmt ver(raw, "PRAGMA user_version");
    if (ver.step() != SQLITE_ROW) return sql_error(file, raw, ver.rc());
    app_id = id.column_int(0);
    version = ver.column_int(0);
  }
  if (app_id != kApplicationId) return Status::Corrupt(file + ": not an account database");
  if (version < 1 || version > kSchemaVersion) {
    return Status::Corrupt(file + ": an account database of another version (" +
                           std::to_string(version) + ")");
  }
  const bool durable = options.durability == btv::Durability::full;
  Status s = wal(file, raw);
  if (s.ok()) {
    s = exec(file, raw, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  }
  if (!s.ok()) return s;
  *out = std::make_unique<SqliteStore>(file, std::move(db), version, durable);
  return Status::Ok();
}

}  // namespace qorzl::host
