// The account database: users' names, keys, password hashes, terminal settings and SSH
// public keys, with the rules for names, keys and passwords. Either SQLite in WAL mode
// (DIR/accounts.db), so `qorzl user ...` can change it while the host runs, or tables in a
// PostgreSQL database that several hosts share; the host reads an account only at login.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "btv/btv.h"
#include "base/status.h"
#include "host/names.h"
#include "host/preferences.h"
#include "host/ssh_keys.h"

struct pg_conn;  // libpq's PGconn

namespace qorzl::host {

inline constexpr std::string_view kAccountsFile = "accounts.db";
inline constexpr std::string_view kSysopPasswordFile = "sysop-password";
inline constexpr std::string_view kFirstSysop = "Sysop";
inline constexpr int kMaxKeyBytes = 15;       // what a category's key field holds
// The shortest key ending in a space that a category can hold: a typed line loses its edge
// spaces, so a key ends in one only where the cut at 15 bytes dropped a character of up to
// 4 bytes that followed it.
inline constexpr int kMinKeyBytesEndingInSpace = kMaxKeyBytes + 1 - 4;
inline constexpr int kMaxPasswordBytes = 255;  // what one typed line holds

// The text in double quotes as a message may show it: control bytes as "?", and every byte
// of 0x80 and up as "?" too unless the text is UTF-8 without control, format (bidi) or
// line-separating characters.
std::string in_quotes(std::string_view s);

// The key a category holds when text is typed at a key prompt of the add or edit dialogue:
// the line cleaned as every typed line is (control characters out, trimmed), its first 15
// bytes without a cut character, ASCII letters upper case (nothing else). "" when nothing is
// left.
std::string typed_key(std::string_view text);

// Invalid, naming the key and the reason, unless a category could hold the key in some
// letter case: 1 to 15 bytes of UTF-8 text without control characters, not beginning with a
// space, and ending in one only from kMinKeyBytesEndingInSpace bytes on. Inner spaces are
// kept as they are. The same rule holds for every key an account gets (tools, qorzl.conf).
Status check_key(std::string_view key);

// The keys checked (Invalid naming the first bad one), ASCII letters upper-cased as a
// category's keys are, sorted by bytes, each once.
Status normalise_keys(const std::vector<std::string>& keys, std::vector<std::string>* out);

// Invalid unless the password is UTF-8 text without U+FFFD (a typed line turns bytes that
// are not UTF-8 into it) with at least min_chars characters, at most 255 bytes, no control
// characters and no white space at either end (a typed line loses all of those).
// The message never shows the password.
Status check_password(std::string_view password, int min_chars);

struct AccountInfo {
  std::string name;               // as it was given when the account was made
  std::vector<std::string> keys;  // upper case, sorted, each once
  int64_t created = 0;            // seconds since 1970
  int64_t last_login = 0;         // seconds since 1970; 0: never
  Preferences preferences;
  bool operator==(const AccountInfo&) const = default;
};

// What a login needs: the account's own spelling of the name, its keys, password hash and
// terminal settings.
struct LoginRecord {
  std::string name;
  std::vector<std::string> keys;
  std::string hash;
  Preferences preferences;
};

// An account database's rows as stored, every column, for moving it to another back end:
// accounts and SSH keys in the order they were made, the keys and settings columns as they
// hold them, and what the skeletons were made with ("" when unknown).
struct AccountRows {
  struct Account {
    std::string name;
    std::string keys;  // the keys column: one a line
    std::string hash;
    int64_t created = 0;
    int64_t last_login = 0;
    std::string charset, colour, paging;  // the settings' words
    std::string skeleton;
    bool operator==(const Account&) const = default;
  };
  struct Key {
    std::string account;  // the spelling it goes by; an account removed by hand may leave it
    SshKey key;
    bool operator==(const Key&) const = default;
  };
  std::vector<Account> accounts;
  std::vector<Key> ssh_keys;
  std::string skeleton_version;
  bool operator==(const AccountRows&) const = default;
};

// Whether a change may leave no account holding SYSOP (and so no one to manage the host
// from inside it).
enum class LastSysop { keep, let_go };

class AccountStore;

struct AccountOptions {
  btv::Durability durability = btv::Durability::full;
  int busy_timeout_ms = 5000;  // how long a call waits for another program's write
  // PostgreSQL: how long one statement may run before its call fails (Busy), so that a hung
  // server never holds a caller.
  int statement_timeout_ms = 30000;
  std::function<int64_t()> now;  // seconds since 1970; default: the system clock
};

// One open account database. One thread at a time; not copyable; closes when destroyed.
// Names are found ignoring ASCII letter case; a new name must also differ from every name
// taken by its look-alike skeleton (names.h). Errors name the account or the file (on
// PostgreSQL the database and its host, never the conninfo, which may hold a password).
//
// On PostgreSQL every change is one SERIALIZABLE transaction, repeated while the server finds
// it in conflict with another connection's (Busy after many attempts), so what a transaction
// promises below holds between hosts as it does between programs on one SQLite file. A lost
// connection fails the call it is found in (IoError, saying so) and the next call connects
// again; no call waits past the conninfo's connect_timeout (10 s unless it sets one) or the
// statement timeout. A password comes only from libpq's own places (PGPASSWORD, PGPASSFILE).
class AccountDb {
 public:
  // Creates the database with its schema; refuses (Exists) an existing path.
  static Status create(const std::filesystem::path& path);
  // Opens an existing database and puts it in WAL mode (back in it, if another program
  // changed the mode); a database of an older version is converted once, in one transaction,
  // its accounts getting the default settings and their names' skeletons (made again, in one
  // transaction, whenever they were made with other Unicode data). Refuses a missing file,
  // one that is not an account database of this or an older version, and one that stays in
  // another mode (Busy while another program uses it in that mode). Never creates a file.
  static Status open(const std::filesystem::path& path, const AccountOptions& options,
                     std::unique_ptr<AccountDb>* out);
  // The same on PostgreSQL, in the database a libpq conninfo names: create_pg makes the
  // tables (Exists when the database holds them already); open_pg refuses (NotFound) a
  // database without them, and (Corrupt) one whose tables are of another version. Invalid for
  // a conninfo libpq cannot read; IoError naming the database when it cannot be reached.
  static Status create_pg(std::string_view conninfo);
  static Status open_pg(std::string_view conninfo, const AccountOptions& options,
                        std::unique_ptr<AccountDb>* out);
  ~AccountDb();
  AccountDb(const AccountDb&) = delete;
  AccountDb& operator=(const AccountDb&) = delete;

  // Adds an account, hashing the password here (tenths of a second; the host hashes on its
  // Hasher and calls add_hashed). Invalid for a bad name, key or password (checked with a
  // minimum of 1 character); Exists when name_free says so. The name is taken as given:
  // one not in composed form is refused (see composed_name).
  Status add(std::string_view name, const std::vector<std::string>& keys,
             std::string_view password);
  // The same with a hash made by hash_password; Invalid for anything else.
  Status add_hashed(std::string_view name, const std::vector<std::string>& keys,
                    std::string_view hash);

  // Adds and removes keys (upper-cased; a key to remove that is not held is ignored) and
  // gives the keys held afterwards. Invalid for a bad key or one both added and removed;
  // NotFound for an unknown name. With LastSysop::keep, taking SYSOP from the last account
  // holding it is refused (Invalid, one line ending "(--force overrides)"); the test and the
  // change are one transaction, so two changes beside each other cannot both pass it.
  Status set_keys(std::string_view name, const std::vector<std::string>& add,
                  const std::vector<std::string>& remove, std::vector<std::string>* keys,
                  LastSysop guard = LastSysop::keep);

  // Replaces the password (checked with a minimum of 1 character; the caller applies its
  // own minimum first). NotFound for an unknown name, checked before the slow hash.
  Status set_password(std::string_view name, std::string_view password);
  Status set_hash(std::string_view name, std::string_view hash);
  // Stores a renewed hash of the same password, only while the account still has old_hash:
  // a password changed meanwhile is kept. *renewed tells whether it was stored.
  Status renew_hash(std::string_view name, std::string_view old_hash,
                    std::string_view new_hash, bool* renewed);

  // Changes the settings given (one transaction: all of them or none) and gives the settings
  // stored afterwards in *after (may be null). An empty change writes nothing and gives the
  // stored ones. NotFound for an unknown name; Busy while another program holds the write
  // lock past the busy timeout, and nothing is written.
  Status set_preferences(std::string_view name, const PreferenceChange& change,
                         Preferences* after);

  // Every account, by name ignoring case.
  Status list(std::vector<AccountInfo>* out);
  // One account; NotFound for an unknown name.
  Status find(std::string_view name, AccountInfo* out);
  // NotFound for an unknown name. With LastSysop::keep, the last account holding SYSOP is
  // refused as set_keys refuses it, in the same one transaction.
  Status remove(std::string_view name, LastSysop guard = LastSysop::keep);

  // Adds SSH public keys to the account: all of them or none, in one transaction. Exists,
  // naming the fingerprint, when the account holds one already or one is given twice;
  // NotFound for an unknown name.
  Status add_ssh_keys(std::string_view name, const std::vector<SshKey>& keys);
  // The key of an OpenSSH public key line (Invalid with parse_ssh_key's reason for a bad
  // line), added as add_ssh_keys adds it; *added (may be null) gets the key as stored.
  Status add_ssh_key(std::string_view name, std::string_view line, SshKey* added = nullptr);
  // Removes the key with that fingerprint ("SHA256:..."); NotFound for an unknown name or a
  // key the account does not hold.
  Status remove_ssh_key(std::string_view name, std::string_view fingerprint);
  // The account's keys in the order they were added (empty when it has none); NotFound for
  // an unknown name.
  Status ssh_keys(std::string_view name, std::vector<SshKey>* out);
  // Whether the account holds the key given by its base64 blob or its fingerprint (given
  // when key starts with "SHA256:"): *held, and the key in *which (may be null) when held.
  // NotFound for an unknown name.
  Status holds_ssh_key(std::string_view name, std::string_view key, bool* held,
                       SshKey* which = nullptr);

  // Ok when an account may be made under name; Invalid for a name against check_name; Exists
  // when a name equal ignoring ASCII case is taken, or a taken name has the skeleton of one
  // of name_probes(name) (the message names the name it looks like); or the database's error.
  Status name_free(std::string_view name);

  // Every row as stored (see AccountRows), as of one moment.
  Status rows(AccountRows* out);

  // The account for a login, by the name given or else by its composed form; NotFound for
  // an unknown name (the caller then checks the password against the dummy hash all the same).
  Status lookup(std::string_view name, LoginRecord* out);
  // Notes a login now; NotFound when the account was removed meanwhile.
  Status record_login(std::string_view name);

 private:
  struct Impl;
  explicit AccountDb(std::unique_ptr<Impl> impl);
  // The database on a back end's storage, converted first when it is of an older layout.
  static Status adopt(std::unique_ptr<AccountStore> store, const AccountOptions& options,
                      std::unique_ptr<AccountDb>* out);
  std::unique_ptr<Impl> impl_;
};

// Makes the account tables, as create_pg does, on conn inside the caller's open transaction,
// and writes rows into them as they are (the accounts' ids and SSH keys' order from theirs);
// the caller commits or rolls back. Exists when the database holds account tables already;
// Invalid for a row the tables refuse (a name taken twice ignoring case, a setting of no
// known word, text that is not UTF-8), naming the account; a failed statement fails it all.
Status put_pg_account_rows(pg_conn* conn, const AccountRows& rows);

// Makes DIR/accounts.db with the first sysop account (name "Sysop", key SYSOP) and a random
// password, written to DIR/sysop-password (mode 0600, the password and a line end) and
// nowhere else. Refuses (Exists) when either file exists; on a failure removes what it made.
Status create_accounts_with_sysop(const std::filesystem::path& dir);
// The same with the accounts' tables on conn, inside the caller's open transaction (Exists
// when the database holds them already): the caller commits or rolls back, and removes
// DIR/sysop-password again when it does not commit.
Status put_pg_accounts_with_sysop(pg_conn* conn, const std::filesystem::path& dir);

}  // namespace qorzl::host
