// The account database in PostgreSQL tables, on a connection of its own (see account_store.h).
// Several hosts share it: every write is one SERIALIZABLE transaction, repeated when the
// server finds it in conflict with another connection's, so a test and the change it guards
// (a name free, another sysop left) hold across hosts as SQLite's single writer made them
// hold. The folded name is unique, so two adds of one name never both pass.
#include <libpq-fe.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

#include "host/account_store.h"
#include "host/text.h"

namespace qorzl::host {

namespace {

// Names are found ignoring ASCII letter case only, as SQLite's NOCASE finds them: upper case
// to lower, so that a listing in the folded name's byte order is NOCASE's order too.
#define QORZL_FOLD(x) "translate(" x ", 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')"

// 5: the layout of SQLite's version 5, which PostgreSQL starts at.
constexpr int kSchemaVersion = 5;
// Attempts of one write transaction that keeps meeting another connection's.
constexpr int kWriteAttempts = 30;

std::vector<std::string> schema() {
  std::string accounts =
      "CREATE TABLE accounts ("
      "  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
      "  name text NOT NULL,"
      "  folded text COLLATE \"C\" NOT NULL GENERATED ALWAYS AS (" QORZL_FOLD("name") ") STORED"
      "    UNIQUE,"
      "  keys text NOT NULL DEFAULT '',"
      "  hash text NOT NULL,"
      "  created bigint NOT NULL,"
      "  last_login bigint NOT NULL DEFAULT 0";
  for (std::string_view column : kSettingsColumns) accounts += ", " + std::string(column);
  accounts += ", skeleton text NOT NULL DEFAULT '')";
  return {
      accounts,
      // Not unique, as in SQLite: look-alike pairs made before the skeletons are kept.
      "CREATE INDEX accounts_by_skeleton ON accounts (skeleton)",
      "CREATE TABLE ssh_keys ("
      "  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
      "  account text NOT NULL,"
      "  folded text COLLATE \"C\" NOT NULL GENERATED ALWAYS AS (" QORZL_FOLD("account") ") STORED,"
      "  type text NOT NULL,"
      "  blob text NOT NULL,"
      "  fingerprint text NOT NULL,"
      "  comment text NOT NULL DEFAULT '',"
      "  UNIQUE (folded, fingerprint),"
      "  UNIQUE (folded, blob))",
      "CREATE TABLE account_properties (name text PRIMARY KEY, value text NOT NULL)",
  };
}

struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultClear>;
struct ConnFinish {
  bool owned = true;  // false: another's connection, lent for a transaction of its own
  void operator()(PGconn* c) const {
    if (owned) PQfinish(c);
  }
};
using ConnPtr = std::unique_ptr<PGconn, ConnFinish>;

// The rows a statement gave (none when it was not sent: see Session::run).
class Rows {
 public:
  Rows() = default;
  explicit Rows(ResultPtr r) : r_(std::move(r)) {}
  int count() const { return r_ ? PQntuples(r_.get()) : 0; }
  bool changed() const {
    const char* n = r_ ? PQcmdTuples(r_.get()) : "";
    return *n != '\0' && std::string_view(n) != "0";
  }
  std::string text(int row, int col) const {
    return {PQgetvalue(r_.get(), row, col),
            static_cast<std::size_t>(PQgetlength(r_.get(), row, col))};
  }
  int64_t integer(int row, int col) const { return std::stoll(text(row, col)); }

 private:
  ResultPtr r_;
};

// Text PostgreSQL can hold: UTF-8 without NUL.
bool storable(std::string_view s) {
  return s.find('\0') == std::string_view::npos && text::valid_utf8(s);
}

// The first line of a libpq message, without its line end.
std::string first_line(const char* message) {
  std::string m = message ? message : "";
  m = m.substr(0, m.find('\n'));
  return m.empty() ? "no reason given" : m;
}

// The connection's parameters from a conninfo (never shown: it may hold a password), with
// the defaults that keep a call from hanging on a lost server where the conninfo sets none.
class Params {
 public:
  static Status parse(std::string_view conninfo, int busy_timeout_ms, Params* out) {
    char* err = nullptr;
    PQconninfoOption* options = PQconninfoParse(std::string(conninfo).c_str(), &err);
    if (!options) {
      // The reason may quote a part of the string, and so a password: it is not shown.
      PQfreemem(err);
      return Status::Invalid("the PostgreSQL connection string cannot be read (its keywords "
                             "are libpq's: host=... dbname=... user=...)");
    }
    Params p;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
      if (o->val && *o->val) p.set(o->keyword, o->val);
    }
    PQconninfoFree(options);
    p.keep("connect_timeout", "10");
    p.keep("keepalives", "1");
    p.keep("keepalives_idle", "10");
    p.keep("keepalives_interval", "5");
    p.keep("keepalives_count", "3");
    p.keep("tcp_user_timeout", "30000");
    p.keep("application_name", "qorzl accounts");
    p.set("client_encoding", "UTF8");  // what every name, key and hash is
    p.lock_timeout_ms = std::max(busy_timeout_ms, 1);  // 0 would wait without end
    *out = std::move(p);
    return Status::Ok();
  }

  ConnPtr connect() const {
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : pairs_) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    return ConnPtr(PQconnectdbParams(keys.data(), values.data(), 0));
  }

  int lock_timeout_ms = 5000;

 private:
  void set(const std::string& k, const std::string& v) {
    auto it = std::find_if(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == k; });
    if (it == pairs_.end()) {
      pairs_.emplace_back(k, v);
    } else {
      it->second = v;
    }
  }
  void keep(const std::string& k, const std::string& v) {
    if (std::none_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == k; })) {
      pairs_.emplace_back(k, v);
    }
  }
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// One connection, made again by the call after one that found it lost. Every statement
// goes with bound parameters; a call fails rather than waits past the timeouts.
class Session {
 public:
  Session(Params params, int statement_timeout_ms, bool durable)
      : params_(std::move(params)), statement_timeout_ms_(statement_timeout_ms),
        durable_(durable) {}
  // On a connection another owns, as it is set up: never connected again by this session.
  explicit Session(PGconn* lent) : durable_(true), conn_(lent, ConnFinish{false}), lent_(true) {
    where_ = place(lent);
  }

  // "PostgreSQL database "d" on h:p": never the conninfo, which may hold a password.
  const std::string& where() const { return where_; }
  // Whether the last failure was a conflict with another connection's transaction.
  bool conflict() const { return conflict_; }
  // The SQLSTATE of the last failure ("" when the server gave none).
  const std::string& state() const { return state_; }
  bool connected() const { return conn_ != nullptr; }

  Status connect() {
    if (conn_) return Status::Ok();
    if (lent_) return Status::IoError(where_ + ": the connection was lost");
    ConnPtr c = params_.connect();
    if (!c) return Status::IoError("PostgreSQL: out of memory for a connection");
    where_ = place(c.get());
    if (PQstatus(c.get()) != CONNECTION_OK) {
      return Status::IoError(where_ + ": cannot connect: " + first_line(PQerrorMessage(c.get())));
    }
    PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
    conn_ = std::move(c);
    return run("SELECT set_config('statement_timeout', $1, false), "
               "set_config('lock_timeout', $2, false), "
               "set_config('synchronous_commit', $3, false)",
               {std::to_string(statement_timeout_ms_), std::to_string(params_.lock_timeout_ms),
                durable_ ? "on" : "off"});
  }

  // Runs one statement with params. A parameter PostgreSQL cannot hold as text matches no
  // row, so a query or change with one is not sent (Ok, no rows), unless inserts is set
  // (Invalid). A lost connection is dropped, so that the next call connects again.
  Status run(const char* sql, std::initializer_list<std::string_view> params,
             Rows* rows = nullptr, bool inserts = false) {
    conflict_ = false;
    state_.clear();
    if (rows) *rows = Rows();
    for (std::string_view p : params) {
      if (storable(p)) continue;
      if (!inserts) return Status::Ok();
      // Not shown: the value may be a hash.
      return Status::Invalid(where_ + ": a value to store is not text the database can hold "
                             "(UTF-8 without NUL)");
    }
    Status s = connect();
    if (!s.ok()) return s;
    std::vector<std::string> owned(params.begin(), params.end());
    std::vector<const char*> values;
    for (const std::string& p : owned) values.push_back(p.c_str());
    ResultPtr r(PQexecParams(conn_.get(), sql, static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0));
    const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      if (rows) *rows = Rows(std::move(r));
      return Status::Ok();
    }
    return failure(r.get());
  }

 private:
  Status failure(const PGresult* r) {
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    state_ = state ? state : "";
    const std::string& code = state_;
    std::string why = first_line(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_.get()));
    if (why == "no reason given") why = first_line(PQerrorMessage(conn_.get()));
    // No SQLSTATE: the failure is libpq's own, not the server's answer (a send to a server
    // that restarted since the last call fails so, the connection not yet marked bad).
    if (PQstatus(conn_.get()) == CONNECTION_BAD || code.empty() || code.starts_with("08") ||
        code.starts_with("57P")) {
      conn_.reset();
      return Status::IoError(where_ + ": the connection was lost (" + why +
                             "); the next call connects again");
    }
    if (code == "40001" || code == "40P01") {
      conflict_ = true;
      return Status::Busy(where_ + ": busy, other hosts kept changing the accounts (" + why + ")");
    }
    if (code == "55P03" || code == "57014") {
      return Status::Busy(where_ + ": busy, another program is writing it (" + why + ")");
    }
    if (code == "42P01" || code == "42703") {
      return Status::Corrupt(where_ + ": not an account database (" + why + ")");
    }
    return Status::IoError(where_ + ": " + why);
  }

  static std::string place(PGconn* c) {
    const char* host = PQhost(c);
    return std::string("PostgreSQL database \"") + (PQdb(c) ? PQdb(c) : "") + "\" on " +
           (host && *host ? host : "localhost") + ":" + (PQport(c) ? PQport(c) : "");
  }

  Params params_;
  int statement_timeout_ms_ = 0;
  bool durable_;
  ConnPtr conn_;
  bool lent_ = false;
  std::string where_ = "PostgreSQL";
  bool conflict_ = false;
  std::string state_;
};

// An account as list and find give it, from a row of kInfoColumns.
#define QORZL_INFO_COLUMNS "name, keys, created, last_login, charset, colour, paging"

AccountInfo info_at(const Rows& r) {
  return {r.text(0, 0), split_keys(r.text(0, 1)), r.integer(0, 2), r.integer(0, 3),
          preferences_from(r.text(0, 4), r.text(0, 5), r.text(0, 6))};
}

SshKey ssh_key_at(const Rows& r, int row) {
  return {r.text(row, 0), r.text(row, 1), r.text(row, 2), r.text(row, 3)};
}

class PgStore final : public AccountStore {
 public:
  explicit PgStore(Session session) : db_(std::move(session)) {}

  Status write(const std::function<Status()>& fn) override {
    for (int attempt = 1;; ++attempt) {
      Status s = db_.run("BEGIN ISOLATION LEVEL SERIALIZABLE", {});
      if (!s.ok()) return s;
      s = fn();
      bool conflict = db_.conflict();
      if (s.ok()) {
        s = db_.run("COMMIT", {});
        conflict = db_.conflict();
      }
      if (s.ok()) return s;
      if (db_.connected()) (void)db_.run("ROLLBACK", {});
      if (!conflict || attempt == kWriteAttempts) return s;
    }
  }

  bool outdated() override { return false; }
  Status convert() override { return Status::Ok(); }

  Status skeleton_version(std::string* out) override {
    Rows r;
    Status s = db_.run("SELECT value FROM account_properties WHERE name = 'skeletons'", {}, &r);
    *out = s.ok() && r.count() == 1 ? r.text(0, 0) : std::string();
    return s;
  }

  Status names(std::vector<std::pair<int64_t, std::string>>* out) override {
    Rows r;
    Status s = db_.run("SELECT id, name FROM accounts", {}, &r);
    for (int i = 0; s.ok() && i < r.count(); ++i) out->emplace_back(r.integer(i, 0), r.text(i, 1));
    return s;
  }

  Status set_skeleton(int64_t row, const std::string& skeleton) override {
    return db_.run("UPDATE accounts SET skeleton = $1 WHERE id = $2",
                   {skeleton, std::to_string(row)});
  }

  Status set_skeleton_version(const std::string& version) override {
    return db_.run("INSERT INTO account_properties (name, value) VALUES ('skeletons', $1) "
                   "ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value",
                   {version}, nullptr, true);
  }

  Status spelling(std::string_view name, std::optional<std::string>* out) override {
    Rows r;
    Status s = db_.run("SELECT name FROM accounts WHERE folded = " QORZL_FOLD("$1"), {name}, &r);
    return one(s, r, out, [&] { return r.text(0, 0); });
  }

  Status skeleton_taken(const std::vector<std::string>& probes,
                        std::optional<std::string>* out) override {
    Rows r;
    Status s = db_.run("SELECT name FROM accounts WHERE skeleton IN ($1, $2) LIMIT 1",
                       {probes.front(), probes.back()}, &r);
    return one(s, r, out, [&] { return r.text(0, 0); });
  }

  Status insert(const NewAccount& a) override {
    Rows r;
    Status s = db_.run("INSERT INTO accounts (name, keys, hash, created, last_login, skeleton) "
                       "VALUES ($1, $2, $3, $4, 0, $5) ON CONFLICT DO NOTHING",
                       {a.name, join_keys(a.keys), a.hash, std::to_string(a.created), a.skeleton},
                       &r, true);
    if (s.ok() && !r.changed()) return Status::Exists("");
    return s;
  }

  Status remove(std::string_view name) override {
    return db_.run("DELETE FROM accounts WHERE folded = " QORZL_FOLD("$1"), {name});
  }

  Status keys(std::string_view name, std::optional<std::vector<std::string>>* out) override {
    Rows r;
    Status s = db_.run("SELECT keys FROM accounts WHERE folded = " QORZL_FOLD("$1"), {name}, &r);
    return one(s, r, out, [&] { return split_keys(r.text(0, 0)); });
  }

  Status set_keys(std::string_view name, const std::vector<std::string>& keys) override {
    return db_.run("UPDATE accounts SET keys = $1 WHERE folded = " QORZL_FOLD("$2"),
                   {join_keys(keys), name}, nullptr, true);
  }

  Status other_sysops(std::string_view name, int64_t* count) override {
    Rows r;
    Status s = db_.run("SELECT count(*) FROM accounts WHERE folded <> " QORZL_FOLD("$1") " AND "
                       "strpos(chr(10) || keys || chr(10), chr(10) || 'SYSOP' || chr(10)) > 0",
                       {name}, &r);
    // A name the database cannot hold is no account's, so every holder is another.
    if (s.ok() && r.count() == 0) {
      s = db_.run("SELECT count(*) FROM accounts WHERE "
                  "strpos(chr(10) || keys || chr(10), chr(10) || 'SYSOP' || chr(10)) > 0",
                  {}, &r);
    }
    if (s.ok()) *count = r.integer(0, 0);
    return s;
  }

  Status set_hash(std::string_view name, std::string_view hash,
                  std::optional<std::string_view> old_hash, bool* changed) override {
    Rows r;
    Status s = old_hash ? db_.run("UPDATE accounts SET hash = $1 WHERE folded = " QORZL_FOLD("$2")
                                  " AND hash = $3",
                                  {hash, name, *old_hash}, &r)
                        : db_.run("UPDATE accounts SET hash = $1 WHERE folded = " QORZL_FOLD("$2"),
                                  {hash, name}, &r);
    *changed = s.ok() && r.changed();
    return s;
  }

  Status preferences(std::string_view name, std::optional<Preferences>* out) override {
    Rows r;
    Status s = db_.run("SELECT charset, colour, paging FROM accounts WHERE folded = "
                       QORZL_FOLD("$1"), {name}, &r);
    return one(s, r, out, [&] { return preferences_from(r.text(0, 0), r.text(0, 1), r.text(0, 2)); });
  }

  Status set_preferences(std::string_view name, const Preferences& p) override {
    return db_.run("UPDATE accounts SET charset = $1, colour = $2, paging = $3 WHERE folded = "
                   QORZL_FOLD("$4"),
                   {charset_word(p.charset), colour_word(p.colour), paging_word(p.paging), name});
  }

  Status record_login(std::string_view name, int64_t when, bool* changed) override {
    // As on SQLite, the time of a login does not wait for the disk; the next commit that
    // waits takes it with it.
    *changed = false;
    return write([&] {
      Status s = db_.run("SELECT set_config('synchronous_commit', 'off', true)", {});
      Rows r;
      if (s.ok()) {
        s = db_.run("UPDATE accounts SET last_login = $1 WHERE folded = " QORZL_FOLD("$2"),
                    {std::to_string(when), name}, &r);
      }
      *changed = s.ok() && r.changed();
      return s;
    });
  }

  Status rows(AccountRows* out) override {
    Status s = db_.run("BEGIN ISOLATION LEVEL REPEATABLE READ", {});  // all as of one moment
    Rows a, k;
    if (s.ok()) {
      s = db_.run("SELECT name, keys, hash, created, last_login, charset, colour, paging, "
                  "skeleton FROM accounts ORDER BY id", {}, &a);
    }
    if (s.ok()) {
      s = db_.run("SELECT account, type, blob, fingerprint, comment FROM ssh_keys ORDER BY id",
                  {}, &k);
    }
    if (s.ok()) s = skeleton_version(&out->skeleton_version);
    if (db_.connected()) (void)db_.run(s.ok() ? "COMMIT" : "ROLLBACK", {});
    for (int i = 0; s.ok() && i < a.count(); ++i) {
      out->accounts.push_back({a.text(i, 0), a.text(i, 1), a.text(i, 2), a.integer(i, 3),
                               a.integer(i, 4), a.text(i, 5), a.text(i, 6), a.text(i, 7),
                               a.text(i, 8)});
    }
    for (int i = 0; s.ok() && i < k.count(); ++i) {
      out->ssh_keys.push_back({k.text(i, 0), {k.text(i, 1), k.text(i, 2), k.text(i, 3), k.text(i, 4)}});
    }
    return s;
  }

  Status list(std::vector<AccountInfo>* out) override {
    Rows r;
    Status s = db_.run("SELECT " QORZL_INFO_COLUMNS " FROM accounts ORDER BY folded", {}, &r);
    for (int i = 0; s.ok() && i < r.count(); ++i) {
      out->push_back({r.text(i, 0), split_keys(r.text(i, 1)), r.integer(i, 2), r.integer(i, 3),
                      preferences_from(r.text(i, 4), r.text(i, 5), r.text(i, 6))});
    }
    return s;
  }

  Status find(std::string_view name, std::optional<AccountInfo>* out) override {
    Rows r;
    Status s = db_.run("SELECT " QORZL_INFO_COLUMNS " FROM accounts WHERE folded = "
                       QORZL_FOLD("$1"), {name}, &r);
    return one(s, r, out, [&] { return info_at(r); });
  }

  Status login(std::string_view name, std::optional<LoginRecord>* out) override {
    Rows r;
    Status s = db_.run("SELECT name, keys, hash, charset, colour, paging FROM accounts "
                       "WHERE folded = " QORZL_FOLD("$1"), {name}, &r);
    return one(s, r, out, [&] {
      return LoginRecord{r.text(0, 0), split_keys(r.text(0, 1)), r.text(0, 2),
                         preferences_from(r.text(0, 3), r.text(0, 4), r.text(0, 5))};
    });
  }

  Status add_ssh_key(std::string_view account, const SshKey& k) override {
    Rows r;
    Status s = db_.run("INSERT INTO ssh_keys (account, type, blob, fingerprint, comment) "
                       "VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING",
                       {account, k.type, k.blob, k.fingerprint, k.comment}, &r, true);
    if (s.ok() && !r.changed()) return Status::Exists("");
    return s;
  }

  Status remove_ssh_key(std::string_view name, std::string_view fingerprint,
                        bool* removed) override {
    Rows r;
    Status s = db_.run("DELETE FROM ssh_keys WHERE folded = " QORZL_FOLD("$1")
                       " AND fingerprint = $2", {name, fingerprint}, &r);
    *removed = s.ok() && r.changed();
    return s;
  }

  Status drop_ssh_keys(std::string_view name) override {
    return db_.run("DELETE FROM ssh_keys WHERE folded = " QORZL_FOLD("$1"), {name});
  }

  Status ssh_keys(std::string_view name, std::vector<SshKey>* out) override {
    Rows r;
    Status s = db_.run("SELECT type, blob, fingerprint, comment FROM ssh_keys WHERE folded = "
                       QORZL_FOLD("$1") " ORDER BY id", {name}, &r);
    for (int i = 0; s.ok() && i < r.count(); ++i) out->push_back(ssh_key_at(r, i));
    return s;
  }

  Status find_ssh_key(std::string_view name, std::string_view key, bool by_fingerprint,
                      std::optional<SshKey>* out) override {
    Rows r;
    Status s = db_.run(by_fingerprint ? "SELECT type, blob, fingerprint, comment FROM ssh_keys "
                                        "WHERE folded = " QORZL_FOLD("$1") " AND fingerprint = $2"
                                      : "SELECT type, blob, fingerprint, comment FROM ssh_keys "
                                        "WHERE folded = " QORZL_FOLD("$1") " AND blob = $2",
                       {name, key}, &r);
    return one(s, r, out, [&] { return ssh_key_at(r, 0); });
  }

 private:
  // The first row as row() reads it, or none.
  template <class T, class F>
  static Status one(const Status& s, const Rows& r, std::optional<T>* out, F row) {
    out->reset();
    if (s.ok() && r.count() > 0) *out = row();
    return s;
  }

  Session db_;
};

Status session_for(std::string_view conninfo, const AccountOptions& options, Session* out) {
  Params params;
  Status s = Params::parse(conninfo, options.busy_timeout_ms, &params);
  if (!s.ok()) return s;
  *out = Session(std::move(params), options.statement_timeout_ms,
                 options.durability == btv::Durability::full);
  return out->connect();
}

// The tables and their properties, inside the session's open transaction.
Status make_tables(Session& db, const std::string& skeletons) {
  Status s;
  for (const std::string& sql : schema()) {
    if (s.ok()) s = db.run(sql.c_str(), {});
  }
  if (s.ok()) {
    s = db.run("INSERT INTO account_properties (name, value) VALUES ('version', $1), "
               "('skeletons', $2)",
               {std::to_string(kSchemaVersion), skeletons}, nullptr, true);
  }
  if (!s.ok() && db.state() == "42P07") {  // duplicate_table
    return Status::Exists(db.where() + ": holds account tables already");
  }
  return s;
}

}  // namespace

Status create_pg_store(std::string_view conninfo) {
  Session db(Params{}, 0, true);
  Status s = session_for(conninfo, {}, &db);
  if (!s.ok()) return s;
  s = db.run("BEGIN", {});
  if (s.ok()) s = make_tables(db, name_skeleton_version());
  if (s.ok()) s = db.run("COMMIT", {});
  if (!s.ok() && db.connected()) (void)db.run("ROLLBACK", {});
  return s;
}

namespace {

// Whether a failed insert was the row's fault: a value the tables cannot hold or a constraint.
bool refused(const Session& db, const Status& s) {
  return !s.ok() && (s.code() == Status::Code::invalid || db.state().starts_with("22") ||
                     db.state().starts_with("23"));
}

}  // namespace

Status put_pg_account_rows(pg_conn* conn, const AccountRows& rows) {
  Session db(conn);
  Status s = make_tables(db, rows.skeleton_version);
  for (const AccountRows::Account& a : rows.accounts) {
    if (!s.ok()) break;
    s = db.run("INSERT INTO accounts (name, keys, hash, created, last_login, charset, colour, "
               "paging, skeleton) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
               {a.name, a.keys, a.hash, std::to_string(a.created), std::to_string(a.last_login),
                a.charset, a.colour, a.paging, a.skeleton},
               nullptr, true);
    if (refused(db, s)) {
      s = Status::Invalid("the account " + in_quotes(a.name) + " cannot be stored: " +
                          s.message());
    }
  }
  for (const AccountRows::Key& k : rows.ssh_keys) {
    if (!s.ok()) break;
    s = db.run("INSERT INTO ssh_keys (account, type, blob, fingerprint, comment) "
               "VALUES ($1, $2, $3, $4, $5)",
               {k.account, k.key.type, k.key.blob, k.key.fingerprint, k.key.comment}, nullptr,
               true);
    if (refused(db, s)) {
      s = Status::Invalid("the SSH key " + k.key.fingerprint + " of " + in_quotes(k.account) +
                          " cannot be stored: " + s.message());
    }
  }
  return s;
}

Status open_pg_store(std::string_view conninfo, const AccountOptions& options,
                     std::unique_ptr<AccountStore>* out) {
  Session db(Params{}, 0, true);
  Status s = session_for(conninfo, options, &db);
  Rows r;
  if (s.ok()) {
    s = db.run("SELECT value FROM account_properties WHERE name = 'version'", {}, &r);
  }
  if (s.code() == Status::Code::corrupt) {
    return Status::NotFound(db.where() + ": holds no account tables (qorzl init makes them)");
  }
  if (!s.ok()) return s;
  if (r.count() != 1) return Status::Corrupt(db.where() + ": not an account database");
  const std::string version = r.text(0, 0);
  if (version != std::to_string(kSchemaVersion)) {
    return Status::Corrupt(db.where() + ": an account database of another version (" +
                           version + ")");
  }
  *out = std::make_unique<PgStore>(std::move(db));
  return Status::Ok();
}

}  // namespace qorzl::host
