// Making a new data directory (see init.h).
#include "tools/init.h"
#include "tools/pg_files.h"

#include <vector>

#include "base/private_files.h"
#include "btv/btv.h"
#include "btv/ops.h"
#include "btv/pg.h"
#include "frame/records.h"
#include "host/accounts.h"
#include "host/config.h"
#include "host/host_texts.h"
#include "tools/host_key.h"

namespace qorzl::tools {
namespace {

// The files init makes, removed again (with SQLite's side files) unless it succeeds. Only
// names with nothing behind them beforehand, not even a link, are taken as init's own.
class Undo {
 public:
  // symlink_status looks at the link itself, so a dangling link counts as present and stays out of
  // files_. The exists() test in init_directory follows links and lets such a link through, which
  // leaves this test to keep it from being removed.
  explicit Undo(const std::vector<std::filesystem::path>& files) {
    std::error_code ec;
    for (const auto& p : files) {
      if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec))) files_.push_back(p);
    }
  }
  // Runs on each return path of init_directory after the object is built. Errors go into ec and
  // are dropped, since a destructor must not throw and a file that was never made is no failure.
  // The files go before the directory, because remove() deletes a directory only once it is empty.
  ~Undo() {
    if (keep_) return;
    std::error_code ec;
    for (const auto& p : files_) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::filesystem::remove(p.string() + suffix, ec);
      }
    }
    if (made_dir_) std::filesystem::remove(dir_, ec);  // only when empty
  }
  // A copy would carry its own keep_ flag and could delete the files after the other object had
  // been told to keep them.
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  void dir(const std::filesystem::path& d) {
    dir_ = d;
    made_dir_ = true;
  }
  void keep() { keep_ = true; }

 private:
  std::vector<std::filesystem::path> files_;
  std::filesystem::path dir_;
  bool made_dir_ = false;
  bool keep_ = false;
};

std::vector<btv::KeySpec> keys_of(const filedef& f) {
  std::vector<btv::KeySpec> keys;
  // Only the first nkeys entries of f.keys are read, and their order is kept.
  for (int k = 0; k < f.nkeys; ++k) keys.push_back({f.keys[k].offset, f.keys[k].length, f.keys[k].dups});
  return keys;
}

// What of qorzl the database holds: each data file's table, and the accounts'.
Status tables_held(const std::string& conninfo, std::vector<std::string>* held,
                   std::vector<std::string>* missing) {
  std::unique_ptr<btv::pg::Database> db;
  Status s = btv::pg::Database::open(conninfo, {}, &db);
  if (!s.ok()) return s;
  for (const filedef& f : kDataFiles) {
    std::unique_ptr<btv::KeyedFile> file;
    s = db->open_file(btv::pg::table_for(f.name), f.reclen, {}, &file);
    // A table that is not there is an answer, not a failure. Any other error ends the survey, so
    // the lists are complete only when Ok is returned.
    if (s.code() == Status::Code::not_found) {
      missing->push_back(f.name);
    } else if (s.ok()) {
      held->push_back(f.name);
    } else {
      return s;
    }
  }
  std::unique_ptr<host::AccountDb> accounts;
  s = host::AccountDb::open_pg(conninfo, {}, &accounts);
  if (s.code() == Status::Code::not_found) {
    missing->push_back("the accounts");
  } else if (s.ok()) {
    held->push_back("the accounts");
  } else {
    return s;
  }
  return Status::Ok();
}

// {"a", "b"} gives "a, b"; an empty list gives "".
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The settings init writes: the defaults, with the database's.
host::Config config_of(const InitOptions& options) {
  // init_directory checks this value, make_files writes it and make_tables connects with it, so
  // all three work from the same settings. Without a database, password_file is ignored.
  host::Config c;
  if (!options.database.empty()) {
    c.backend = host::Backend::postgresql;
    c.database = options.database;
    c.password_file = options.password_file;
  }
  return c;
}

// The tables of a new database, or a check that the one joined holds them all.
Status make_tables(const std::filesystem::path& dir, const InitOptions& options) {
  std::string conninfo;
  Status s = host::database_conninfo(dir, config_of(options), &conninfo);
  if (!s.ok()) return s;
  std::vector<std::string> held, missing;
  s = tables_held(conninfo, &held, &missing);
  if (!s.ok()) return s;
  // A database holding only some of the tables is refused both ways: with the data files there but
  // not the accounts, joining gives NotFound naming the accounts, and not joining gives Exists
  // naming the data files.
  if (options.join) {
    if (!missing.empty()) {
      return Status::NotFound("the database has no qorzl tables for " + listed(missing) +
                              " to join; make them with qorzl init without --join");
    }
    return Status::Ok();
  }
  if (!held.empty()) {
    return Status::Exists("the database holds qorzl's tables already (" + listed(held) +
                          "); --join makes this directory one more host of them");
  }
  std::unique_ptr<btv::pg::Database> db;
  s = btv::pg::Database::open(conninfo, options.files, &db);
  if (!s.ok()) return s;
  // Each step runs only while s is ok, so the first failure falls through to the rollback with its
  // own code. A failed commit takes that path too.
  s = db->begin();
  if (s.ok()) s = create_pg_files(*db);
  if (s.ok() && options.accounts) {
    s = db->within([&dir](pg_conn* c) { return host::put_pg_accounts_with_sysop(c, dir); });
  }
  if (s.ok()) s = db->commit();
  if (s.ok()) return s;
  db->rollback();
  return btv::with_code(s.code(), s.message() + "; nothing was made in " + db->name());
}

Status make_files(const std::filesystem::path& dir, const InitOptions& options,
                  InitResult* result) {
  if (options.database.empty()) {
    for (const filedef& f : kDataFiles) {
      Status s = btv::create(dir / f.name, f.reclen, keys_of(f));
      if (!s.ok()) return s;
    }
  }
  std::string mdf = "# The directory module's definition; Name is shown to users (24 characters).\n"
                    "Name: " + options.display_name + "\n";
  Status s = write_new_private(dir / "QORZL.MDF", mdf);
  if (!s.ok()) return s;
  s = write_new_private(dir / "qorzl.msg", options.message_source.empty()
                                                ? default_message_source()
                                                : std::string_view(options.message_source));
  if (!s.ok()) return s;
  s = write_new_private(dir / host::kHostTextsFile, host::default_host_source());
  if (!s.ok()) return s;
  s = host::write_config(dir / host::kConfigFile, config_of(options));
  if (!s.ok()) return s;
  s = make_host_key(dir / kHostKeyFile, &result->host_key_fingerprint);
  if (!s.ok()) return s;
  // The database comes last because Undo removes only files: once the transaction is committed, no
  // later step can fail and leave tables behind without their directory.
  if (!options.database.empty()) return make_tables(dir, options);
  return options.accounts ? host::create_accounts_with_sysop(dir) : Status::Ok();
}

}  // namespace

Status init_directory(const std::filesystem::path& dir, const InitOptions& options,
                      InitResult* result) {
  if (!options.database.empty()) {
    // Checked as qorzl.conf will be read: a password in the string is refused here already.
    host::Config check;
    Status s = host::parse_config(host::config_text(config_of(options)), "--db", &check);
    if (!s.ok()) {
      constexpr std::string_view kSetting = "files.database: ";
      // A message "x: files.database: y" is reported as "--db: y"; one without the setting's name
      // is kept whole.
      const std::size_t at = s.message().find(kSetting);
      return Status::Invalid("--db: " + (at == std::string::npos ? s.message()
                                                                 : s.message().substr(at + kSetting.size())));
    }
  }
  const bool sqlite = options.database.empty();
  // This list serves both the refusal below and Undo, so a file added to make_files has to be
  // named here as well, or it is neither checked for nor removed.
  std::vector<std::filesystem::path> made;
  if (sqlite) {
    for (const filedef& f : kDataFiles) made.push_back(dir / f.name);
  }
  made.push_back(dir / "QORZL.MDF");
  made.push_back(dir / "qorzl.msg");
  made.push_back(dir / host::kHostTextsFile);
  made.push_back(dir / host::kConfigFile);
  const std::filesystem::path key = dir / kHostKeyFile;
  made.push_back(key);
  made.push_back(key.string() + ".pub");
  if (options.accounts && sqlite) made.push_back(dir / host::kAccountsFile);
  if (options.accounts && !options.join) made.push_back(dir / host::kSysopPasswordFile);
  // All names are tested before anything is made and before Undo exists, so a refusal deletes
  // nothing.
  for (const auto& p : made) {
    if (std::filesystem::exists(p)) {
      return Status::Exists(p.string() + ": exists already; init never overwrites a file");
    }
  }
  // Has to be built before the first write: it records which names are still free, and a file made
  // earlier would be taken for someone else's and left behind.
  Undo undo(made);
  bool made_dir = false;
  if (std::error_code ec = make_private_dir(dir, &made_dir)) {
    return Status::IoError(dir.string() + ": " + ec.message());
  }
  // A directory that was already there is not handed to Undo, so it stays even when init fails.
  if (made_dir) undo.dir(dir);
  // Filled locally, so the caller's result is untouched on failure and make_files can rely on a
  // non-null pointer.
  InitResult r;
  Status s = make_files(dir, options, &r);
  if (!s.ok()) return s;
  undo.keep();
  if (result) *result = std::move(r);
  return Status::Ok();
}

}  // namespace qorzl::tools
