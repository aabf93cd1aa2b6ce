// The account database and the rules for names, keys and passwords (see accounts.h).
#include "host/accounts.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

#include "base/private_files.h"
#include "host/hasher.h"
#include "host/host.h"
#include "host/text.h"

namespace qorzl::host {

namespace {

// ---- Text rules -------------------------------------------------------------------------

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// What could turn or end the line a message is shown on: controls, format characters (the
// bidi controls among them) and line or paragraph separators.
bool rewrites_a_line(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return is_control(cp);
  }
}

}  // namespace

std::string in_quotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(b < 0x20 || b == 0x7F ? '?' : c);
  }
  std::vector<char32_t> cps;
  if (!text::decode_utf8(out, &cps) || std::any_of(cps.begin(), cps.end(), rewrites_a_line)) {
    for (char& c : out) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
  }
  return "\"" + out + "\"";
}

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = text::fold(c);
  return out;
}

// The keys column holds the keys one a line: a key may hold spaces, never a line break.
constexpr char kKeySeparator = '\n';

std::string join_keys(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& k : keys) {
    if (!out.empty()) out += kKeySeparator;
    out += k;
  }
  return out;
}

std::vector<std::string> split_keys(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    std::size_t sep = s.find(kKeySeparator);
    std::string_view k = s.substr(0, sep);
    if (!k.empty()) out.emplace_back(k);
    if (sep == std::string_view::npos) break;
    s.remove_prefix(sep + 1);
  }
  return out;
}

bool holds_sysop(const std::vector<std::string>& keys) {
  return std::find(keys.begin(), keys.end(), "SYSOP") != keys.end();
}

bool looks_like_hash(std::string_view h) {
  return (h.starts_with("$argon2id$") || h.starts_with("$argon2i$")) && h.size() < 128 &&
         h.find('\0') == std::string_view::npos;
}

// ---- SQLite -----------------------------------------------------------------------------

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

// The settings' columns, in the table made new and added to an older one. They hold the
// words of preferences.h, so an operator reads them in the sqlite3 shell as the tools show
// them; the defaults are Preferences{}'s.
constexpr std::string_view kSettingsColumns[] = {
    "charset TEXT NOT NULL DEFAULT 'auto' CHECK (charset IN ('auto', 'utf8', 'cp437'))",
    "colour TEXT NOT NULL DEFAULT 'auto' CHECK (colour IN ('auto', 'on', 'off'))",
    "paging TEXT NOT NULL DEFAULT 'on' CHECK (paging IN ('on', 'off'))",
};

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

// The settings from the columns charset, colour and paging, the first at column first. A word
// the schema's checks keep out (an operator's edit with them switched off) reads as the
// default.
Preferences preferences_at(const Stmt& st, int first) {
  Preferences p;
  (void)parse_charset(st.column_text(first), &p.charset);
  (void)parse_colour(st.column_text(first + 1), &p.colour);
  (void)parse_paging(st.column_text(first + 2), &p.paging);
  return p;
}

// An account as list and find give it, from a row of kInfoColumns.
constexpr std::string_view kInfoColumns =
    "name, keys, created, last_login, charset, colour, paging";

AccountInfo info_at(const Stmt& st) {
  return {st.column_text(0), split_keys(st.column_text(1)), st.column_int(2), st.column_int(3),
          preferences_at(st, 4)};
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

Status no_account(std::string_view name) {
  return Status::NotFound(in_quotes(name) + ": no such account");
}

}  // namespace

// ---- Rules ------------------------------------------------------------------------------

std::string typed_key(std::string_view text) {
  std::string line = text::clean_line(text, static_cast<std::size_t>(kMaxLine));
  return upper(text::utf8_prefix(line, static_cast<std::size_t>(kMaxKeyBytes)));
}

Status check_key(std::string_view key) {
  std::vector<char32_t> cps;
  if (key.empty()) return Status::Invalid("a key needs 1 to 15 bytes");
  if (!text::decode_utf8(key, &cps)) return Status::Invalid(in_quotes(key) + ": a key must be UTF-8 text");
  if (std::any_of(cps.begin(), cps.end(), is_control)) {
    return Status::Invalid(in_quotes(key) + ": a key may not hold control characters");
  }
  if (key.front() == ' ') {
    return Status::Invalid(in_quotes(key) + ": a key may not begin with a space (typed keys " +
                           "are trimmed)");
  }
  if (key.size() > static_cast<std::size_t>(kMaxKeyBytes)) {
    return Status::Invalid(in_quotes(key) + ": a key has at most 15 bytes (a category's key " +
                           "typed so holds " + in_quotes(typed_key(key)) + ")");
  }
  if (key.back() == ' ' && key.size() < static_cast<std::size_t>(kMinKeyBytesEndingInSpace)) {
    return Status::Invalid(in_quotes(key) + ": a key may not end with a space (typed keys are " +
                           "trimmed; only the cut at 15 bytes can leave one, from 12 bytes on)");
  }
  return Status::Ok();
}

Status normalise_keys(const std::vector<std::string>& keys, std::vector<std::string>* out) {
  std::vector<std::string> result;
  for (const std::string& k : keys) {
    Status s = check_key(k);
    if (!s.ok()) return s;
    result.push_back(upper(k));
  }
  std::sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  *out = std::move(result);
  return Status::Ok();
}

Status check_password(std::string_view password, int min_chars) {
  int chars = 0;
  for (char c : password) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return Status::Invalid("the password holds a control character");
    if ((b & 0xC0) != 0x80) ++chars;
  }
  // A typed line reaches the host as UTF-8, with U+FFFD for bytes that are not: a password
  // holding either could never be typed the same way again.
  if (!text::valid_utf8(password)) {
    return Status::Invalid("the password is not UTF-8 text (is the terminal or the input set "
                           "to another character set?)");
  }
  if (password.find(text::kReplacement) != std::string_view::npos) {
    return Status::Invalid("the password holds U+FFFD, the mark of bytes that were not UTF-8 "
                           "(is the terminal set to another character set?)");
  }
  if (chars < min_chars || password.empty()) {
    return Status::Invalid("the password is too short: it needs at least " +
                           std::to_string(std::max(min_chars, 1)) + " characters");
  }
  if (password.size() > static_cast<std::size_t>(kMaxPasswordBytes)) {
    return Status::Invalid("the password is too long: at most 255 bytes");
  }
  if (password.front() == ' ' || password.back() == ' ') {
    return Status::Invalid("the password may not begin or end with a space");
  }
  return Status::Ok();
}

// ---- AccountDb --------------------------------------------------------------------------

struct AccountDb::Impl {
  std::string file;
  DbPtr db;
  std::function<int64_t()> now;
  bool durable = true;  // commits wait for the disk (the operator's durability)

  Status fail(int rc) const { return sql_error(file, db.get(), rc); }

  // Readers and a writer must not block each other, so the host never waits for a tool: a
  // database that stays in another journal mode (SQLite answers with the mode it kept) is
  // refused.
  Status wal() {
    Stmt st(db.get(), "PRAGMA journal_mode=WAL");
    int rc = st.step();
    if (rc != SQLITE_ROW) return fail(rc);
    const std::string mode = st.column_text(0);
    if (mode != "wal") {
      return Status::IoError(file + ": cannot be put in WAL journal mode (it stays in " +
                             mode + " mode)");
    }
    return Status::Ok();
  }

  // The stored spelling of a name; NotFound when there is no such account.
  Status spelling(std::string_view name, std::string* out) {
    Stmt st(db.get(), "SELECT name FROM accounts WHERE name = ?");
    int rc = st.text(1, name).step();
    if (rc == SQLITE_DONE) return no_account(name);
    if (rc != SQLITE_ROW) return fail(rc);
    *out = st.column_text(0);
    return Status::Ok();
  }

  // The look-alike test and the insert are one transaction, so two programs adding names
  // that look alike beside each other cannot both pass it.
  Status insert(std::string_view name, const std::vector<std::string>& keys,
                std::string_view hash) {
    return write([&] {
      Status s = unlike_any(name);
      if (!s.ok()) return s;
      Stmt st(db.get(), "INSERT INTO accounts (name, keys, hash, created, last_login, skeleton) "
                        "VALUES (?, ?, ?, ?, 0, ?)");
      int rc = st.text(1, name).text(2, join_keys(keys)).text(3, hash).integer(4, now())
                   .text(5, name_skeleton(name)).step();
      if (rc == SQLITE_CONSTRAINT_UNIQUE) return taken(name);
      if (rc != SQLITE_DONE) return fail(rc);
      // SSH keys left by an account removed by hand would let its keys log in as the new one.
      return drop_ssh_keys(name);
    });
  }

  Status drop_ssh_keys(std::string_view name) {
    Stmt st(db.get(), "DELETE FROM ssh_keys WHERE account = ?");
    int rc = st.text(1, name).step();
    return rc == SQLITE_DONE ? Status::Ok() : fail(rc);
  }

  Status taken(std::string_view name) {
    std::string existing;
    if (spelling(name, &existing).ok() && existing != name) {
      return Status::Exists(in_quotes(name) + ": the name is taken (by " + in_quotes(existing) + ")");
    }
    return Status::Exists(in_quotes(name) + ": the name is taken");
  }

  // Exists, naming the first, when a taken name has the skeleton of one of name's probes.
  Status unlike_any(std::string_view name) {
    const std::vector<std::string> probes = name_probes(name);
    Stmt st(db.get(), "SELECT name FROM accounts WHERE skeleton IN (?, ?) LIMIT 1");
    int rc = st.text(1, probes.front()).text(2, probes.back()).step();
    if (rc == SQLITE_DONE) return Status::Ok();
    if (rc != SQLITE_ROW) return fail(rc);
    return Status::Exists(in_quotes(name) + ": the name is taken: it looks like " +
                          in_quotes(st.column_text(0)));
  }

  Status name_free(std::string_view name) {
    Status s = check_name(name);
    std::string existing;
    if (s.ok()) s = spelling(name, &existing);
    if (s.ok()) return taken(name);
    return s.code() == Status::Code::not_found ? unlike_any(name) : s;
  }

  // Checks name and keys, and that the name is free, before any slow hash.
  Status admit(std::string_view name, const std::vector<std::string>& keys,
               std::vector<std::string>* folded) {
    Status s = normalise_keys(keys, folded);
    return s.ok() ? name_free(name) : s;
  }

  // Runs fn in one write transaction; IMMEDIATE takes the write lock first, so a writer
  // beside us makes us wait, not fail. Rolls back when fn or the commit fails.
  template <class F>
  Status write(F&& fn) {
    Status s = exec(file, db.get(), "BEGIN IMMEDIATE");
    if (!s.ok()) return s;
    s = fn();
    if (s.ok()) s = exec(file, db.get(), "COMMIT");
    if (!s.ok()) exec(file, db.get(), "ROLLBACK");
    return s;
  }

  // The keys an account holds; NotFound when there is no such account.
  Status keys_of(std::string_view name, std::vector<std::string>* out) {
    Stmt st(db.get(), "SELECT keys FROM accounts WHERE name = ?");
    int rc = st.text(1, name).step();
    if (rc == SQLITE_DONE) return no_account(name);
    if (rc != SQLITE_ROW) return fail(rc);
    *out = split_keys(st.column_text(0));
    return Status::Ok();
  }

  // Ok when an account other than name holds SYSOP; else Invalid with what says why.
  Status another_sysop(std::string_view name, const std::string& what) {
    Stmt st(db.get(),
            "SELECT count(*) FROM accounts WHERE name <> ? AND "
            "instr(char(10) || keys || char(10), char(10) || 'SYSOP' || char(10)) > 0");
    int rc = st.text(1, name).step();
    if (rc != SQLITE_ROW) return fail(rc);
    if (st.column_int(0) > 0) return Status::Ok();
    return Status::Invalid(what + " leaves no account holding SYSOP (--force overrides)");
  }

  // Whether the skeletons were made with the data this program makes them with; false for a
  // database of a version before them.
  bool skeletons_current() {
    Stmt st(db.get(), "SELECT value FROM properties WHERE name = 'skeletons'");
    return st.step() == SQLITE_ROW && st.column_text(0) == name_skeleton_version();
  }

  // Makes every name's skeleton again, unless they were made with this program's data.
  Status make_skeletons() {
    if (skeletons_current()) return Status::Ok();
    std::vector<std::pair<int64_t, std::string>> names;  // rowid, name
    {
      Stmt all(db.get(), "SELECT rowid, name FROM accounts");
      int rc;
      while ((rc = all.step()) == SQLITE_ROW) names.emplace_back(all.column_int(0), all.column_text(1));
      if (rc != SQLITE_DONE) return fail(rc);
    }
    for (const auto& [rowid, name] : names) {
      Stmt st(db.get(), "UPDATE accounts SET skeleton = ? WHERE rowid = ?");
      int rc = st.text(1, name_skeleton(name)).integer(2, rowid).step();
      if (rc != SQLITE_DONE) return fail(rc);
    }
    Stmt st(db.get(), "INSERT OR REPLACE INTO properties (name, value) VALUES ('skeletons', ?)");
    int rc = st.text(1, name_skeleton_version()).step();
    return rc == SQLITE_DONE ? Status::Ok() : fail(rc);
  }

  // Converts an older database to this version and makes its skeletons again when their data
  // changed, all in one transaction, from what it holds once the write lock is ours: another
  // program may have converted it first.
  Status upgrade() {
    return write([&] {
      int64_t found = 0;
      {
        // Finalised before the table is altered, which no open statement may hold up.
        Stmt version(db.get(), "PRAGMA user_version");
        if (version.step() != SQLITE_ROW) return fail(version.rc());
        found = version.column_int(0);
      }
      std::string sql;
      for (int64_t v = found; v < kSchemaVersion; ++v) sql += upgrade_sql(v);
      if (!sql.empty()) {
        sql += "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
        Status s = exec(file, db.get(), sql.c_str());
        if (!s.ok()) return s;
      }
      return make_skeletons();
    });
  }

  Status update_hash(std::string_view name, std::string_view hash) {
    if (!looks_like_hash(hash)) return Status::Invalid("not a password hash");
    Stmt st(db.get(), "UPDATE accounts SET hash = ? WHERE name = ?");
    int rc = st.text(1, hash).text(2, name).step();
    if (rc != SQLITE_DONE) return fail(rc);
    return sqlite3_changes(db.get()) == 1 ? Status::Ok() : no_account(name);
  }
};

AccountDb::AccountDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AccountDb::~AccountDb() = default;

Status AccountDb::create(const std::filesystem::path& path) {
  const std::string file = path.string();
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
  if (!s.ok()) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix, ec);
  }
  return s;
}

Status AccountDb::open(const std::filesystem::path& path, const AccountOptions& options,
                       std::unique_ptr<AccountDb>* out) {
  auto impl = std::make_unique<Impl>();
  impl->file = path.string();
  impl->now = options.now ? options.now : [] { return static_cast<int64_t>(std::time(nullptr)); };
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(impl->file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  impl->db.reset(raw);
  if (rc != SQLITE_OK) {
    if (!std::filesystem::exists(path)) {
      return Status::NotFound(impl->file + ": missing (qorzl init makes it)");
    }
    return impl->fail(rc);
  }
  sqlite3_busy_timeout(raw, options.busy_timeout_ms);
  sqlite3_extended_result_codes(raw, 1);

  int64_t app_id = 0;
  int64_t version = 0;
  {
    // Finalised before the journal mode is set, which no open statement may hold up.
    Stmt id(raw, "PRAGMA application_id");
    rc = id.step();
    if (rc != SQLITE_ROW) return impl->fail(rc);
    Stmt ver(raw, "PRAGMA user_version");
    if (ver.step() != SQLITE_ROW) return impl->fail(ver.rc());
    app_id = id.column_int(0);
    version = ver.column_int(0);
  }
  if (app_id != kApplicationId) {
    return Status::Corrupt(impl->file + ": not an account database");
  }
  const int64_t found = version;
  if (found < 1 || found > kSchemaVersion) {
    return Status::Corrupt(impl->file + ": an account database of another version (" +
                           std::to_string(found) + ")");
  }
  const char* sync = options.durability == btv::Durability::full ? "PRAGMA synchronous=FULL"
                                                                 : "PRAGMA synchronous=NORMAL";
  impl->durable = options.durability == btv::Durability::full;
  Status s = impl->wal();
  if (s.ok()) s = exec(impl->file, raw, sync);
  if (s.ok() && (found < kSchemaVersion || !impl->skeletons_current())) s = impl->upgrade();
  if (!s.ok()) return s;
  out->reset(new AccountDb(std::move(impl)));
  return Status::Ok();
}

Status AccountDb::add(std::string_view name, const std::vector<std::string>& keys,
                      std::string_view password) {
  std::vector<std::string> folded;
  Status s = impl_->admit(name, keys, &folded);
  if (s.ok()) s = check_password(password, 1);
  if (!s.ok()) return s;
  std::string hash;
  s = hash_password(password, &hash);
  if (!s.ok()) return s;
  return impl_->insert(name, folded, hash);
}

Status AccountDb::add_hashed(std::string_view name, const std::vector<std::string>& keys,
                             std::string_view hash) {
  if (!looks_like_hash(hash)) return Status::Invalid(in_quotes(name) + ": not a password hash");
  std::vector<std::string> folded;
  Status s = impl_->admit(name, keys, &folded);
  if (!s.ok()) return s;
  return impl_->insert(name, folded, hash);
}

Status AccountDb::set_keys(std::string_view name, const std::vector<std::string>& add,
                           const std::vector<std::string>& remove,
                           std::vector<std::string>* keys, LastSysop guard) {
  std::vector<std::string> plus;
  std::vector<std::string> minus;
  Status s = normalise_keys(add, &plus);
  if (s.ok()) s = normalise_keys(remove, &minus);
  if (!s.ok()) return s;
  for (const std::string& k : plus) {
    if (std::binary_search(minus.begin(), minus.end(), k)) {
      return Status::Invalid(in_quotes(k) + ": a key cannot be both added and removed");
    }
  }
  std::vector<std::string> held;
  s = impl_->write([&] {
    Status r = impl_->keys_of(name, &held);
    if (!r.ok()) return r;
    const bool had_sysop = holds_sysop(held);
    held.insert(held.end(), plus.begin(), plus.end());
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    std::erase_if(held, [&](const std::string& k) {
      return std::binary_search(minus.begin(), minus.end(), k);
    });
    if (had_sysop && !holds_sysop(held) && guard == LastSysop::keep) {
      r = impl_->another_sysop(name, "taking SYSOP from " + in_quotes(name));
      if (!r.ok()) return r;
    }
    Stmt st(impl_->db.get(), "UPDATE accounts SET keys = ? WHERE name = ?");
    int rc = st.text(1, join_keys(held)).text(2, name).step();
    return rc == SQLITE_DONE ? Status::Ok() : impl_->fail(rc);
  });
  if (s.ok() && keys) *keys = std::move(held);
  return s;
}

Status AccountDb::set_password(std::string_view name, std::string_view password) {
  Status s = check_password(password, 1);
  std::string existing;
  if (s.ok()) s = impl_->spelling(name, &existing);
  if (!s.ok()) return s;
  std::string hash;
  s = hash_password(password, &hash);
  if (!s.ok()) return s;
  return impl_->update_hash(name, hash);
}

Status AccountDb::set_hash(std::string_view name, std::string_view hash) {
  return impl_->update_hash(name, hash);
}

Status AccountDb::renew_hash(std::string_view name, std::string_view old_hash,
                             std::string_view new_hash, bool* renewed) {
  *renewed = false;
  if (!looks_like_hash(new_hash)) return Status::Invalid(in_quotes(name) + ": not a password hash");
  Stmt st(impl_->db.get(), "UPDATE accounts SET hash = ? WHERE name = ? AND hash = ?");
  int rc = st.text(1, new_hash).text(2, name).text(3, old_hash).step();
  if (rc != SQLITE_DONE) return impl_->fail(rc);
  *renewed = sqlite3_changes(impl_->db.get()) == 1;
  return Status::Ok();
}

Status AccountDb::set_preferences(std::string_view name, const PreferenceChange& change,
                                  Preferences* after) {
  Preferences stored;
  auto read = [&] {
    Stmt st(impl_->db.get(), "SELECT charset, colour, paging FROM accounts WHERE name = ?");
    int rc = st.text(1, name).step();
    if (rc == SQLITE_DONE) return no_account(name);
    if (rc != SQLITE_ROW) return impl_->fail(rc);
    stored = preferences_at(st, 0);
    return Status::Ok();
  };
  Status s = change.empty() ? read() : impl_->write([&] {
    Status r = read();
    if (!r.ok()) return r;
    stored = change.applied_to(stored);
    Stmt st(impl_->db.get(),
            "UPDATE accounts SET charset = ?, colour = ?, paging = ? WHERE name = ?");
    int rc = st.text(1, charset_word(stored.charset))
                 .text(2, colour_word(stored.colour))
                 .text(3, paging_word(stored.paging))
                 .text(4, name)
                 .step();
    return rc == SQLITE_DONE ? Status::Ok() : impl_->fail(rc);
  });
  if (s.ok() && after) *after = stored;
  return s;
}

Status AccountDb::list(std::vector<AccountInfo>* out) {
  const std::string sql = "SELECT " + std::string(kInfoColumns) + " FROM accounts ORDER BY name";
  Stmt st(impl_->db.get(), sql.c_str());
  std::vector<AccountInfo> all;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) all.push_back(info_at(st));
  if (rc != SQLITE_DONE) return impl_->fail(rc);
  *out = std::move(all);
  return Status::Ok();
}

Status AccountDb::find(std::string_view name, AccountInfo* out) {
  const std::string sql = "SELECT " + std::string(kInfoColumns) + " FROM accounts WHERE name = ?";
  Stmt st(impl_->db.get(), sql.c_str());
  int rc = st.text(1, name).step();
  if (rc == SQLITE_DONE) return no_account(name);
  if (rc != SQLITE_ROW) return impl_->fail(rc);
  *out = info_at(st);
  return Status::Ok();
}

Status AccountDb::remove(std::string_view name, LastSysop guard) {
  return impl_->write([&] {
    std::vector<std::string> held;
    Status s = impl_->keys_of(name, &held);
    if (s.ok() && holds_sysop(held) && guard == LastSysop::keep) {
      s = impl_->another_sysop(name, "removing " + in_quotes(name));
    }
    if (!s.ok()) return s;
    Stmt st(impl_->db.get(), "DELETE FROM accounts WHERE name = ?");
    int rc = st.text(1, name).step();
    return rc == SQLITE_DONE ? impl_->drop_ssh_keys(name) : impl_->fail(rc);
  });
}

Status AccountDb::add_ssh_keys(std::string_view name, const std::vector<SshKey>& keys) {
  return impl_->write([&] {
    std::string account;
    Status s = impl_->spelling(name, &account);
    if (!s.ok()) return s;
    for (const SshKey& k : keys) {
      Stmt st(impl_->db.get(), "INSERT INTO ssh_keys (account, type, blob, fingerprint, comment) "
                               "VALUES (?, ?, ?, ?, ?)");
      int rc = st.text(1, account).text(2, k.type).text(3, k.blob).text(4, k.fingerprint)
                   .text(5, k.comment).step();
      if (rc == SQLITE_CONSTRAINT_UNIQUE) {
        return Status::Exists(in_quotes(account) + " holds the key " + k.fingerprint +
                              " already");
      }
      if (rc != SQLITE_DONE) return impl_->fail(rc);
    }
    return Status::Ok();
  });
}

Status AccountDb::add_ssh_key(std::string_view name, std::string_view line, SshKey* added) {
  SshKey key;
  Status s = parse_ssh_key(line, &key);
  if (s.ok()) s = add_ssh_keys(name, {key});
  if (s.ok() && added) *added = std::move(key);
  return s;
}

Status AccountDb::remove_ssh_key(std::string_view name, std::string_view fingerprint) {
  return impl_->write([&] {
    std::string account;
    Status s = impl_->spelling(name, &account);
    if (!s.ok()) return s;
    Stmt st(impl_->db.get(), "DELETE FROM ssh_keys WHERE account = ? AND fingerprint = ?");
    int rc = st.text(1, name).text(2, fingerprint).step();
    if (rc != SQLITE_DONE) return impl_->fail(rc);
    if (sqlite3_changes(impl_->db.get()) == 0) {
      return Status::NotFound(in_quotes(account) + " holds no key " + in_quotes(fingerprint));
    }
    return Status::Ok();
  });
}

namespace {

SshKey ssh_key_at(const Stmt& st) {
  return {st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3)};
}

}  // namespace

Status AccountDb::ssh_keys(std::string_view name, std::vector<SshKey>* out) {
  std::string account;
  Status s = impl_->spelling(name, &account);
  if (!s.ok()) return s;
  Stmt st(impl_->db.get(), "SELECT type, blob, fingerprint, comment FROM ssh_keys "
                           "WHERE account = ? ORDER BY rowid");
  st.text(1, name);
  std::vector<SshKey> keys;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) keys.push_back(ssh_key_at(st));
  if (rc != SQLITE_DONE) return impl_->fail(rc);
  *out = std::move(keys);
  return Status::Ok();
}

Status AccountDb::holds_ssh_key(std::string_view name, std::string_view key, bool* held,
                                SshKey* which) {
  *held = false;
  std::string account;
  Status s = impl_->spelling(name, &account);
  if (!s.ok()) return s;
  const char* sql = key.starts_with("SHA256:")
                        ? "SELECT type, blob, fingerprint, comment FROM ssh_keys "
                          "WHERE account = ? AND fingerprint = ?"
                        : "SELECT type, blob, fingerprint, comment FROM ssh_keys "
                          "WHERE account = ? AND blob = ?";
  Stmt st(impl_->db.get(), sql);
  int rc = st.text(1, name).text(2, key).step();
  if (rc == SQLITE_DONE) return Status::Ok();
  if (rc != SQLITE_ROW) return impl_->fail(rc);
  *held = true;
  if (which) *which = ssh_key_at(st);
  return Status::Ok();
}

Status AccountDb::name_free(std::string_view name) { return impl_->name_free(name); }

Status AccountDb::lookup(std::string_view name, LoginRecord* out) {
  Stmt st(impl_->db.get(),
          "SELECT name, keys, hash, charset, colour, paging FROM accounts WHERE name = ?");
  int rc = st.text(1, name).step();
  if (rc == SQLITE_DONE) {
    // A terminal that sends decomposed text still finds the composed name it signed up with.
    const std::string composed = composed_name(name);
    if (composed != name) return lookup(composed, out);
    return no_account(name);
  }
  if (rc != SQLITE_ROW) return impl_->fail(rc);
  *out = {st.column_text(0), split_keys(st.column_text(1)), st.column_text(2),
          preferences_at(st, 3)};
  return Status::Ok();
}

Status AccountDb::record_login(std::string_view name) {
  // The time of a login is no change anyone waits to see kept: it does not wait for the disk,
  // so a storm of logins does not queue on it. A power loss may take the latest ones, never
  // an account; the next commit that waits syncs them with it.
  sqlite3* db = impl_->db.get();
  if (impl_->durable) {
    Status s = exec(impl_->file, db, "PRAGMA synchronous=NORMAL");
    if (!s.ok()) return s;
  }
  int rc, changed;
  {
    Stmt st(db, "UPDATE accounts SET last_login = ? WHERE name = ?");
    rc = st.integer(1, impl_->now()).text(2, name).step();
    changed = sqlite3_changes(db);
  }  // finalized: a pragma is not changed while a statement runs
  if (impl_->durable) {
    Status s = exec(impl_->file, db, "PRAGMA synchronous=FULL");
    if (!s.ok()) return s;
  }
  if (rc != SQLITE_DONE) return impl_->fail(rc);
  return changed == 1 ? Status::Ok() : no_account(name);
}

// ---- The first sysop --------------------------------------------------------------------

namespace {

Status write_secret_file(const std::string& file, std::string_view password) {
  int fd = open_private(file.c_str(), O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) {
    if (errno == EEXIST) return Status::Exists(file + ": exists already");
    return Status::IoError(file + ": cannot be made: " + std::generic_category().message(errno));
  }
  std::string text(password);
  text += '\n';
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  wipe(text);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(file.c_str());
    return Status::IoError(file + ": cannot be written: " + std::generic_category().message(err));
  }
  return Status::Ok();
}

}  // namespace

Status create_accounts_with_sysop(const std::filesystem::path& dir) {
  const auto db_path = dir / std::string(kAccountsFile);
  const auto pw_path = dir / std::string(kSysopPasswordFile);
  std::error_code ec;
  if (std::filesystem::exists(pw_path, ec)) {
    return Status::Exists(pw_path.string() + ": exists already");
  }
  Status s = AccountDb::create(db_path);
  if (!s.ok()) return s;
  auto undo = [&](Status why) {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(db_path.string() + suffix, ignored);
    }
    return why;
  };
  Secret password = generate_password();
  if (password.size() == 0) return undo(Status::IoError("cannot make a random password"));
  {
    std::unique_ptr<AccountDb> db;
    s = AccountDb::open(db_path, {}, &db);
    if (s.ok()) s = db->add(kFirstSysop, {"SYSOP"}, password.view());
    if (!s.ok()) return undo(s);
  }
  s = write_secret_file(pw_path.string(), password.view());
  if (!s.ok()) return undo(s);
  return Status::Ok();
}

}  // namespace qorzl::host
