// Where the account database keeps its rows: the storage behind AccountDb (accounts.h), one
// back end per kind of database. The rules (names, keys, skeletons, the last-sysop guard) stay
// in accounts.cc; a back end only reads and writes rows, by a name found ignoring ASCII case.
// Internal to the account database and its back ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "host/accounts.h"

namespace qorzl::host {

// The keys column holds the keys one a line: a key may hold spaces, never a line break.
std::string join_keys(const std::vector<std::string>& keys);
std::vector<std::string> split_keys(std::string_view column);

// The settings from the words stored in the charset, colour and paging columns; a word the
// schema's checks keep out (an operator's edit with them switched off) reads as the default.
Preferences preferences_from(const std::string& charset, const std::string& colour,
                             const std::string& paging);

// The settings' columns, in the table made new (on every back end) and added to an older one.
// They hold the words of preferences.h, so an operator reads them in a database's shell as
// the tools show them; the defaults are Preferences{}'s.
inline constexpr std::string_view kSettingsColumns[] = {
    "charset TEXT NOT NULL DEFAULT 'auto' CHECK (charset IN ('auto', 'utf8', 'cp437'))",
    "colour TEXT NOT NULL DEFAULT 'auto' CHECK (colour IN ('auto', 'on', 'off'))",
    "paging TEXT NOT NULL DEFAULT 'on' CHECK (paging IN ('on', 'off'))",
};

// A new row of the accounts table.
struct NewAccount {
  std::string_view name;
  const std::vector<std::string>& keys;
  std::string_view hash;
  int64_t created = 0;
  std::string skeleton;
};

// Every call gives the database's error (naming the database) when it fails; the calls made
// inside write() belong to its transaction, the others stand alone. "Not found" is an empty
// optional or a false flag, never an error. One thread at a time.
class AccountStore {
 public:
  virtual ~AccountStore() = default;

  // Runs fn in one write transaction: all its writes or none, rolled back when fn or the
  // commit fails. fn may run again (a back end repeats a transaction that another
  // connection's beside it made fail), so it starts from what it reads each time.
  virtual Status write(const std::function<Status()>& fn) = 0;

  // Whether the layout is older than this program's: convert() (inside write()) brings it up
  // to date from what it holds then, as another program may have converted it first.
  virtual bool outdated() = 0;
  virtual Status convert() = 0;

  // What the stored skeletons were made with ("" when unknown), every account's row id and
  // name, and their replacements.
  virtual Status skeleton_version(std::string* out) = 0;
  virtual Status names(std::vector<std::pair<int64_t, std::string>>* out) = 0;
  virtual Status set_skeleton(int64_t row, const std::string& skeleton) = 0;
  virtual Status set_skeleton_version(const std::string& version) = 0;

  // The stored spelling of a name.
  virtual Status spelling(std::string_view name, std::optional<std::string>* out) = 0;
  // A taken name whose skeleton is one of probes.
  virtual Status skeleton_taken(const std::vector<std::string>& probes,
                                std::optional<std::string>* out) = 0;
  // Exists (without a message) when the name is taken ignoring ASCII case.
  virtual Status insert(const NewAccount& account) = 0;
  virtual Status remove(std::string_view name) = 0;

  virtual Status keys(std::string_view name, std::optional<std::vector<std::string>>* out) = 0;
  virtual Status set_keys(std::string_view name, const std::vector<std::string>& keys) = 0;
  // How many accounts other than name hold the key SYSOP.
  virtual Status other_sysops(std::string_view name, int64_t* count) = 0;

  // *changed: whether an account was changed (only one whose hash is old_hash, if given).
  virtual Status set_hash(std::string_view name, std::string_view hash,
                          std::optional<std::string_view> old_hash, bool* changed) = 0;
  virtual Status preferences(std::string_view name, std::optional<Preferences>* out) = 0;
  virtual Status set_preferences(std::string_view name, const Preferences& p) = 0;
  // Stores the time of a login without waiting for the disk where the database lets it.
  virtual Status record_login(std::string_view name, int64_t when, bool* changed) = 0;

  // Every row as stored, in the order the rows were made (see AccountRows).
  virtual Status rows(AccountRows* out) = 0;

  // Ordered by name ignoring ASCII case, as SQLite's NOCASE orders it.
  virtual Status list(std::vector<AccountInfo>* out) = 0;
  virtual Status find(std::string_view name, std::optional<AccountInfo>* out) = 0;
  virtual Status login(std::string_view name, std::optional<LoginRecord>* out) = 0;

  // The account's SSH keys go by its stored spelling; they stay after it is removed by hand.
  // Exists (without a message) when the account holds the key's blob or fingerprint already.
  virtual Status add_ssh_key(std::string_view account, const SshKey& key) = 0;
  virtual Status remove_ssh_key(std::string_view name, std::string_view fingerprint,
                                bool* removed) = 0;
  virtual Status drop_ssh_keys(std::string_view name) = 0;
  // In the order they were added.
  virtual Status ssh_keys(std::string_view name, std::vector<SshKey>* out) = 0;
  virtual Status find_ssh_key(std::string_view name, std::string_view key, bool by_fingerprint,
                              std::optional<SshKey>* out) = 0;
};

// The SQLite back end (account_store_sqlite.cc): creates the file, or opens and checks it.
Status create_sqlite_store(const std::string& file);
Status open_sqlite_store(const std::string& file, const AccountOptions& options,
                         std::unique_ptr<AccountStore>* out);

// The PostgreSQL back end (account_store_pg.cc): creates the tables in the database a libpq
// conninfo names, or opens and checks them, on a connection of the store's own.
Status create_pg_store(std::string_view conninfo);
Status open_pg_store(std::string_view conninfo, const AccountOptions& options,
                     std::unique_ptr<AccountStore>* out);

}  // namespace qorzl::host
