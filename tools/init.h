// Making a new data directory: the three data files with their keys, the module definition,
// the message source, the host's texts, the settings file, the ssh host key pair and the
// account database with a first sysop.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/status.h"
#include "btv/btv.h"

namespace qorzl::tools {

struct InitOptions {
  std::string display_name = "Phone directory";
  std::string message_source;  // "" writes the default source
  // The account database with its first sysop, whose random password goes to
  // DIR/sysop-password (mode 0600). Tests that add their users in-process leave it out.
  bool accounts = true;
  // A libpq connection string without a password: the data files and the accounts are tables
  // of that database, and qorzl.conf names it. "" keeps them as SQLite files in DIR.
  std::string database;
  std::string password_file;  // qorzl.conf's files.password_file; "" for libpq's own places
  // The database holds qorzl's tables already and DIR becomes one more host of them: nothing
  // is made in the database, and no sysop. Without it such a database is refused.
  bool join = false;
  btv::Options files;  // the fault seam of the database's transaction (tests)
};

// What init tells the operator.
struct InitResult {
  std::string host_key_fingerprint;  // "SHA256:...", as `ssh-keygen -lf` prints it
};

// The default message source built into the program.
std::string_view default_message_source();

// Creates DIR (and its parents) with every file the host needs, and on PostgreSQL the tables,
// their layout and the first sysop in one transaction, so a failure part way leaves the
// database as it was (unless joining; refused, Exists, when the database holds one of them
// already, and when joining, NotFound, unless it holds them all). Refuses, and writes nothing,
// when any of those files exists already; removes what it made when a later step fails.
// Whatever the umask, DIR (made or found) is left 0700 and every file in it 0600, as are the
// side files SQLite makes later. *result (when given) is filled on success.
Status init_directory(const std::filesystem::path& dir, const InitOptions& options,
                      InitResult* result = nullptr);

}  // namespace qorzl::tools
