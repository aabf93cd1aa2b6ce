// The qorzl command: a thin dispatch over the library calls that the tests use too.
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "frame/routines.h"
#include "host/config.h"
#include "host/hasher.h"
#include "host/host.h"
#include "server/serve.h"
#include "tools/dirtools.h"
#include "tools/host_key.h"
#include "tools/init.h"
#include "tools/live.h"
#include "tools/migrate.h"
#include "tools/users.h"
#include "tools/version.h"

namespace {

// Parses the command line, runs the one subcommand chosen and turns its result into an exit
// status: 0 for done, 1 for failed, 2 for a line that does not parse, with live commands adding
// their own for a missing host. main binds the options to its local variables and then goes down a
// chain of tests to the run_ helpers or straight to a library call. Import and repair ask the
// running host first and do the work themselves only when none runs. An empty connection string
// means the directory's own files throughout, and directory_database fills it in from qorzl.conf.
int fail(const std::string& why) {
  std::fprintf(stderr, "qorzl: %s\n", why.c_str());
  return 1;
}

int done(const qorzl::Status& s) { return s.ok() ? 0 : fail(s.message()); }

// For a directory made before the host served ssh: its host key alone, where qorzl.conf
// says it goes.
int run_host_key(const std::string& dir) {
  // The configuration is loaded first because the key's path depends on it; a missing or faulty
  // qorzl.conf ends the command before a key is made.
  qorzl::host::Config config;
  qorzl::Status s = qorzl::host::load_config(std::filesystem::path(dir) / qorzl::host::kConfigFile,
                                             &config);
  if (!s.ok()) return fail(s.message());
  const std::filesystem::path path = qorzl::host::host_key_path(dir, config);
  std::string fingerprint;
  s = qorzl::tools::make_host_key(path, &fingerprint);
  if (!s.ok()) return fail(s.message());
  std::printf("made the ssh host key %s\n", path.c_str());
  std::printf("the ssh host key's fingerprint is %s\n", fingerprint.c_str());
  return 0;
}

int run_init(const std::string& dir, const qorzl::tools::InitOptions& options) {
  qorzl::tools::InitResult made;
  qorzl::Status s = qorzl::tools::init_directory(dir, options, &made);
  if (!s.ok()) return fail(s.message());
  std::printf("made data directory %s\n", dir.c_str());
  // An empty database option stands for a directory of SQLite files, which has no tables to
  // report.
  if (!options.database.empty()) {
    std::printf("%s the tables of the data files and the accounts in the database\n",
                options.join ? "joined" : "made");
  }
  std::printf("the ssh host key's fingerprint is %s\n", made.host_key_fingerprint.c_str());
  // The account and its password file are announced only when the directory did not join existing
  // tables.
  if (!options.join) {
    std::printf("the first sysop account is \"Sysop\"; its password is in %s/sysop-password "
                "(readable by you only)\n", dir.c_str());
  }
  return 0;
}

int run_serve(const std::string& dir, const std::string& telnet, const std::string& ssh,
              const std::string& web, const std::string& log_format) {
  using qorzl::server::LogFormat;
  // Anything but "json" counts as text here; the check on --log-format lets only the two words
  // through. What serve returns is the exit status as it is.
  return qorzl::server::serve(
      {dir, telnet, ssh, web, log_format == "json" ? LogFormat::json : LogFormat::text});
}

// Runs fn with a password read as the options say, wiping it afterwards.
template <class F>
int with_password(bool from_stdin, F&& fn) {
  std::string pw;
  qorzl::Status s = qorzl::tools::read_password(from_stdin, &pw);
  // fn runs only when the password was read; otherwise the reading's own failure is what done
  // reports.
  if (s.ok()) s = fn(pw);
  // Reached after a failed read or a failed fn as well, and before done prints anything.
  qorzl::host::wipe(pw);
  return done(s);
}

// The database whose tables hold the data files of dir, when its qorzl.conf names one: the
// connection string with the password of its password_file, never shown. Left as it is for a
// directory of SQLite files, or when conninfo was given already.
qorzl::Status directory_database(const std::string& dir, std::string* conninfo) {
  // A connection string from the command line wins, and qorzl.conf is then not even read.
  if (!conninfo->empty()) return qorzl::Status::Ok();
  qorzl::host::Config c;
  qorzl::Status s = qorzl::host::load_config(std::filesystem::path(dir) / qorzl::host::kConfigFile, &c);
  // A directory without a qorzl.conf is taken as one of SQLite files, so a missing file is no
  // error here. Other failures to load are passed on below.
  if (s.code() == qorzl::Status::Code::not_found) return qorzl::Status::Ok();
  // Serves two cases: s is the load's failure, or Ok for a directory on another back end, whose
  // conninfo stays empty.
  if (!s.ok() || c.backend != qorzl::host::Backend::postgresql) return s;
  return qorzl::host::database_conninfo(dir, c, conninfo);
}

int run_export(const std::string& dir, std::string conninfo, const std::string& format,
               bool lossy, const std::string& file, bool quiet) {
  // conninfo is this function's own copy, so it can be filled in here; the choice in run below
  // then rests on whether it is still empty.
  if (qorzl::Status s = directory_database(dir, &conninfo); !s.ok()) return fail(s.message());
  using qorzl::tools::Format;
  // The export on a terminal is the bar's own line: it would be drawn over.
  const bool shown = file.empty() && ::isatty(STDOUT_FILENO) == 1;
  // Giving on_stderr true makes the bar quiet, so the code below can update and finish it without
  // asking whether it is drawn.
  qorzl::tools::Progress bar("export", qorzl::tools::Progress::on_stderr(quiet || shown));
  const qorzl::tools::ExportOptions o{format == "csv" ? Format::csv : Format::json, lossy,
                                      bar.tally()};
  auto run = [&](std::ostream& out) {
    return conninfo.empty() ? qorzl::tools::export_directory(dir, o, out, std::cerr)
                            : qorzl::tools::export_database(conninfo, o, out, std::cerr);
  };
  // Standard output cannot be taken back, so a failed export may already have written part of its
  // text there; only the exit status and the message tell.
  if (file.empty()) return done(run(std::cout));
  // A failed export leaves part of its output: write beside the file and rename on success.
  std::string tmp = file + ".part";
  qorzl::Status s;
  {
    // Truncation drops what an interrupted export may have left under this name, and binary mode
    // writes the bytes unchanged.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(tmp + ": cannot be written");
    s = run(out);
    // Clears the bar's line before any message is printed.
    bar.finish();
    // Closing flushes the last buffer, so a full disk may show only now. That is why the stream is
    // tested after this and not before.
    out.close();
    // A failure of the export itself is kept as the reason; the stream's state counts only when
    // the export went well.
    if (s.ok() && !out) s = qorzl::Status::IoError(tmp + ": cannot be written");
  }
  // The stream is closed by now. The part file is in the same folder as its target, so the rename
  // replaces an older export in one step.
  if (s.ok() && std::rename(tmp.c_str(), file.c_str()) != 0) {
    s = qorzl::Status::IoError(file + ": cannot be written");
  }
  // After a failure the part file goes and a file of the final name stays as it was.
  if (!s.ok()) std::remove(tmp.c_str());
  return done(s);
}

qorzl::tools::ImportMode import_mode(const std::string& mode) {
  using qorzl::tools::ImportMode;
  // Words other than these two fall to add, which refuses an import that meets an existing entry;
  // the option's check admits only the three.
  return mode == "replace" ? ImportMode::replace
         : mode == "skip-existing" ? ImportMode::skip_existing
                                   : ImportMode::add;
}

// A change the running host on dir makes in its own files, its progress drawn on bar: its
// report to stdout, or the faults to stderr with the reason last. Unset (nothing done, nothing
// drawn) when no host runs there. head, when given, takes the first line of the report instead.
std::optional<int> through_host(const std::string& dir, const qorzl::server::Request& r,
                                qorzl::tools::Progress& bar, qorzl::server::Answer* answer,
                                std::string* head = nullptr) {
  qorzl::Status s = qorzl::tools::ask_host(dir, r, answer, bar.tally());
  // Only NotFound hands the work back to the caller. A socket that fails while a host runs is an
  // error, and the command does not go on to the files itself.
  if (s.code() == qorzl::Status::Code::not_found) return std::nullopt;
  // Comes after the return for no host because finish is final: the caller goes on to draw its own
  // work on the same bar.
  bar.finish();
  if (!s.ok()) return fail(s.message());
  if (answer->ok) {
    std::string_view text = answer->text;
    // For "findings<TAB>2" followed by two lines of findings, head takes the 10 characters of the
    // first line and 11 are removed, the newline included, so only the findings are printed.
    if (head) {
      *head = text.substr(0, text.find('\n'));
      // When the text has no newline head is the whole of it and size plus one would reach past
      // the end; the minimum keeps the removal within the text.
      text.remove_prefix(std::min(text.size(), head->size() + 1));
    }
    std::cout << text;
    return 0;
  }
  std::string text = answer->text;
  // The final newline goes first, or the search for the last line would find an empty one.
  if (text.ends_with('\n')) text.pop_back();
  const std::size_t last = text.rfind('\n');
  // Of "a", "b" and "reason" on three lines, the first two go out as they are and "reason" goes to
  // fail for its prefix. A text of one line has no newline left and goes to fail whole.
  if (last != std::string::npos) std::cerr << text.substr(0, last + 1);
  return fail(text.substr(last == std::string::npos ? 0 : last + 1));
}

int run_import(const std::string& dir, std::string conninfo, const std::string& file,
               const std::string& mode, bool quiet) {
  // The host reads the file itself, from wherever it was started.
  std::error_code ec;
  // The two processes may have different working directories, so a relative name would lead the
  // host elsewhere.
  std::filesystem::path absolute = std::filesystem::weakly_canonical(file, ec);
  // The second attempt only makes the name absolute, without resolving it. It sets ec anew, so the
  // name as typed is sent only when both attempts fail.
  if (ec) absolute = std::filesystem::absolute(file, ec);
  qorzl::tools::Progress bar("import", qorzl::tools::Progress::on_stderr(quiet));
  qorzl::server::Answer answer;
  // With --db the host is not asked: the database named need not be the one that dir's host
  // serves.
  if (conninfo.empty()) {
    if (auto done =
            through_host(dir, {"import", {ec ? file : absolute.string(), mode}}, bar, &answer)) {
      // Engaged means a host answered, so its 0 or 1 is final. Only an unset result lets the
      // import go on below.
      return *done;
    }
  }
  // Looked up only once no host has answered, since a host works with its own configuration.
  if (qorzl::Status s = directory_database(dir, &conninfo); !s.ok()) return fail(s.message());
  qorzl::tools::ImportOptions o;
  o.format = qorzl::tools::format_for(file);
  o.mode = import_mode(mode);
  o.progress = bar.tally();
  // Held back until the bar is finished, so the report never lands on the bar's line; it then goes
  // to stdout or stderr by the outcome.
  std::ostringstream report;
  qorzl::Status s = conninfo.empty() ? qorzl::tools::import_directory(dir, file, o, report)
                                     : qorzl::tools::import_database(conninfo, file, o, report);
  bar.finish();
  (s.ok() ? std::cout : std::cerr) << report.str();
  return done(s);
}

int run_check(const std::string& dir, std::string conninfo, bool repair, bool quiet) {
  // While the bar is drawn the findings wait, so no line of theirs lands on it.
  qorzl::tools::Progress::Options where = qorzl::tools::Progress::on_stderr(quiet);
  // Read before where is moved into the bar on the next line, after which its contents can no
  // longer be relied on.
  const bool drawn = where.out != nullptr;
  qorzl::tools::Progress bar("check", std::move(where));
  // Only a repair goes to the host, as only a repair writes. A plain check reads the data from
  // this process even while a host runs.
  if (repair && conninfo.empty()) {
    qorzl::server::Answer answer;
    // The answer begins "findings<TAB>N": the status says whether there were any.
    std::string head;
    if (auto done = through_host(dir, {"repair", {}}, bar, &answer, &head)) {
      // A refusal keeps its own status. Otherwise the head decides as counts.findings does below:
      // "findings<TAB>0" gives 0 and "findings<TAB>3" gives 1.
      return *done != 0 ? *done : head == "findings\t0" ? 0 : 1;
    }
  }
  if (qorzl::Status s = directory_database(dir, &conninfo); !s.ok()) return fail(s.message());
  qorzl::tools::CheckCounts counts;
  std::ostringstream held;
  // Without a bar the findings appear as they are found; with one they collect in held.
  std::ostream& report = drawn ? held : std::cout;
  qorzl::Status s =
      conninfo.empty()
          ? qorzl::tools::check_directory(dir, repair, report, &counts, bar.tally())
          : qorzl::tools::check_database(conninfo, repair, report, &counts, bar.tally());
  bar.finish();
  // Printed before the status is tested, so findings made before a failure are still shown. When
  // no bar was drawn held is empty and this prints nothing.
  std::cout << held.str();
  if (!s.ok()) return fail(s.message());
  // Findings give status 1 like a failure does, but without a message on stderr, so a script can
  // test the result.
  return counts.findings > 0 ? 1 : 0;
}

// A command line that does not parse: one line naming what is wrong, status 2. A word where a
// subcommand is wanted is named as an unknown subcommand.
// A password file's first line, given to libpq as the environment would give it, so that it
// appears in no command line and no connection string.
qorzl::Status use_password_file(const std::string& file) {
  std::ifstream in(file);
  std::string password;
  // An empty file fails here, as there is no line to read; a file with a blank first line passes
  // and is refused further down.
  if (!in || !std::getline(in, password)) {
    return qorzl::Status::IoError(file + ": the password file cannot be read");
  }
  // getline takes only the newline off, so a file with CRLF line ends would leave a carriage
  // return in the password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) return qorzl::Status::Invalid(file + ": the password file's first line is empty");
  ::setenv("PGPASSWORD", password.c_str(), 1);
  return qorzl::Status::Ok();
}

int run_migrate(const std::string& dir, const std::string& to, const std::string& conninfo,
                const std::string& password_file, bool quiet) {
  if (to != "postgresql") return fail("migrate moves a directory to postgresql only");
  qorzl::tools::Progress bar("migrate", qorzl::tools::Progress::on_stderr(quiet));
  qorzl::tools::MigrateOptions options;
  options.conninfo = conninfo;
  options.progress = bar.tally();
  qorzl::tools::MigrateSummary summary;
  qorzl::Status s = qorzl::tools::migrate_directory(dir, options, &summary);
  // Comes before any output, so neither the failure nor the report starts on the bar's line.
  bar.finish();
  if (!s.ok()) return fail(s.message());
  bool had_password = false;
  // Made from the connection string as typed. The password is dropped from the lines, and
  // had_password notes that there was one.
  const std::string lines = qorzl::tools::files_settings(conninfo, &had_password);
  std::printf("moved %s to PostgreSQL: %s\n", dir.c_str(),
              qorzl::tools::migrate_counts(summary).c_str());
  std::printf("%s/qorzl.conf is unchanged; to serve the directory from the database, put these "
              "lines under [files]:\n%s", dir.c_str(), lines.c_str());
  // The password can have come inside the connection string or from its own file; either way the
  // printed settings lack it, so the reminder is due.
  if (had_password || !password_file.empty()) {
    std::printf("and give the password in password_file (it is never written here)\n");
  }
  return 0;
}

// Finds the deepest subcommand that was parsed, so the message can point at the help that fits,
// such as "qorzl user --help" for a fault after user.
int usage_error(const CLI::App& app, const CLI::ParseError& e) {
  std::string path = "qorzl";
  const CLI::App* at = &app;
  // Each pass goes one level down. The inner loop takes the first parsed subcommand and stops,
  // because at has changed and its own list must be fetched anew.
  for (bool deeper = true; deeper;) {
    deeper = false;
    for (const CLI::App* sub : at->get_subcommands()) {
      at = sub;
      path += " " + sub->get_name();
      deeper = true;
      break;
    }
  }
  const std::vector<std::string> left = at->remaining();
  // "qorzl user ad" gets here with at on user, which wants a subcommand, none parsed and "ad" left
  // over. A leftover that starts with a dash is a mistyped option, and the parser's own message
  // suits it better.
  if (at->get_require_subcommand_min() > 0 && at->get_subcommands().empty() && !left.empty() &&
      !left.front().starts_with("-")) {
    std::fprintf(stderr, "qorzl: unknown subcommand \"%s\" (%s --help lists them)\n",
                 left.front().c_str(), path.c_str());
  } else {
    std::fprintf(stderr, "qorzl: %s (%s --help shows the usage)\n", e.what(), path.c_str());
  }
  return 2;
}

}  // namespace

// The parser keeps references to the variables bound below, so they must live in this scope until
// the parse is over. Several options may share a variable because only one subcommand runs.
int main(int argc, char** argv) {
  CLI::App app{"qorzl: a shared phone directory for a multi-user text host"};
  app.set_version_flag("--version", "qorzl " + std::string(qorzl::tools::version()));
  // Exactly one subcommand must be given, which the chain of tests after the parse relies on.
  app.require_subcommand(1);
  std::string dir = "./data";
  // Each call binds --dir to the same variable, so the option works before the subcommand's name
  // as well as after it.
  auto dir_option = [&dir](CLI::App* sub) {
    sub->add_option("--dir", dir, "the data directory")->capture_default_str();
  };
  dir_option(&app);

  CLI::App* init = app.add_subcommand("init", "make a new data directory");
  CLI::App* serve = app.add_subcommand("serve", "run the host on the data directory");
  CLI::App* user = app.add_subcommand("user", "manage accounts");
  user->require_subcommand(1);
  for (CLI::App* sub : {init, serve, user}) dir_option(sub);
  bool host_key_only = false;
  init->add_flag("--host-key", host_key_only,
                 "make only the ssh host key, in a directory made by an earlier release");
  std::string backend = "sqlite";
  // The parser writes straight into this struct, so init's --password-file is kept apart from the
  // variable of the same purpose used by the data commands.
  qorzl::tools::InitOptions init_options;
  init->add_option("--backend", backend, "where the data files and accounts are: sqlite or postgresql")
      ->check(CLI::IsMember({"sqlite", "postgresql"}))
      ->capture_default_str();
  init->add_option("--db", init_options.database,
                   "postgresql: the database as a libpq connection string, without a password");
  init->add_option("--password-file", init_options.password_file,
                   "postgresql: a file holding the database password alone");
  init->add_flag("--join", init_options.join,
                 "postgresql: the database holds qorzl's tables already; this directory joins them");
  std::string telnet, ssh, web;
  serve->add_option("--telnet", telnet, "listen on H:P (default: the address in qorzl.conf)");
  serve->add_option("--ssh", ssh, "listen for ssh on H:P (default: the address in qorzl.conf)");
  serve->add_option("--web", web,
                    "serve the browser's page on H:P (default: the address in qorzl.conf)");
  std::string log_format = "text";
  serve->add_option("--log-format", log_format,
                    "the console lines on standard output: text, or json (one object a line)")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();

  // Shared by the user subcommands, where it is required, and by kick, where an empty name means
  // none was given.
  std::string name;
  std::vector<std::string> keys;
  qorzl::tools::KeysRequest keys_request;
  bool from_stdin = false, force = false;
  CLI::App* uadd = user->add_subcommand("add", "add an account");
  uadd->add_option("NAME", name, "the account's name")->required();
  uadd->add_option("--key", keys, "a key the account holds, as a category's key is typed "
                   "(repeatable; \"public key\" is PUBLIC KEY)");
  uadd->add_flag("--password-stdin", from_stdin, "read the password from standard input");
  CLI::App* ukeys = user->add_subcommand("keys", "show or change the keys of an account");
  ukeys->add_option("NAME", name, "the account's name")->required();
  ukeys->add_option("--add", keys_request.add, "a key to give (repeatable)");
  ukeys->add_option("--remove", keys_request.remove, "a key to take away (repeatable)");
  ukeys->add_flag("--list-used", keys_request.list_used,
                  "then list the keys the categories use, and whether the account holds them");
  ukeys->add_flag("--force", keys_request.force,
                  "take SYSOP from the last account holding it all the same");
  qorzl::tools::SshKeyRequest ssh_request;
  CLI::App* usshkey = user->add_subcommand("sshkey", "show or change the SSH public keys of an "
                                           "account");
  usshkey->add_option("NAME", name, "the account's name")->required();
  usshkey->add_option("--add", ssh_request.add_file,
                      "a file of public keys (a .pub file or authorized_keys), all added or none");
  usshkey->add_option("--remove", ssh_request.remove, "the fingerprint of a key to take away "
                      "(SHA256:..., as --list shows it)");
  usshkey->add_flag("--list", ssh_request.list, "list the keys: fingerprint, type, comment");
  CLI::App* uset = user->add_subcommand("set", "show or change the terminal settings of an "
                                        "account");
  uset->add_option("NAME", name, "the account's name")->required();
  std::string charset, colour, paging;
  // The Option pointers are kept to tell later whether each setting was given at all; the strings
  // alone could not tell an omitted one from an empty one.
  CLI::Option* charset_option = uset->add_option(
      "--charset", charset, "auto (the host finds out from the terminal), utf8 or cp437");
  CLI::Option* colour_option = uset->add_option(
      "--colour,--color", colour,
      "auto (as the terminal says it takes it), on (even where it says nothing) or off");
  CLI::Option* paging_option = uset->add_option(
      "--paging", paging, "on (long output waits after each screenful) or off");
  CLI::App* upass = user->add_subcommand("passwd", "set the password of an account");
  upass->add_option("NAME", name, "the account's name")->required();
  upass->add_flag("--password-stdin", from_stdin, "read the password from standard input");
  CLI::App* ulist = user->add_subcommand("list", "list the accounts");
  CLI::App* urem = user->add_subcommand("remove", "remove an account");
  urem->add_option("NAME", name, "the account's name")->required();
  urem->add_flag("--force", force, "remove the last account holding SYSOP all the same");
  for (CLI::App* sub : {uadd, ukeys, usshkey, uset, upass, ulist, urem}) dir_option(sub);

  // One variable for export's -o and import's FILE. For export an empty name means standard
  // output; import requires it.
  std::string format = "json", file;
  CLI::App* exp = app.add_subcommand("export", "write the whole directory as JSON or CSV");
  exp->add_option("--format", format, "json or csv")->check(CLI::IsMember({"json", "csv"}))
      ->capture_default_str();
  exp->add_option("-o", file, "the file to write (default: standard output)");
  bool lossy = false;
  exp->add_flag("--lossy", lossy, "write text that is not UTF-8 with U+FFFD in its place");
  CLI::App* imp = app.add_subcommand("import", "read a JSON or CSV file into the directory");
  imp->add_option("FILE", file, "the file to read (.csv for CSV)")->required();
  std::string mode = "add";
  imp->add_option("--mode", mode,
                  "an entry already there: add (refuse the import), skip-existing (keep the "
                  "old) or replace (the new one, with its lines)")
      ->check(CLI::IsMember({"add", "skip-existing", "replace"}))
      ->capture_default_str();
  bool repair = false;
  CLI::App* chk = app.add_subcommand("check", "find records the directory should not hold");
  chk->add_flag("--repair", repair,
                "recompute key columns from their records, remove the orphans found and rewrite "
                "text that is not UTF-8 with U+FFFD");
  std::string dest;
  CLI::App* bak = app.add_subcommand("backup", "copy the data directory while the host runs");
  bak->add_option("DEST", dest, "a new or empty folder")->required();
  CLI::App* mig = app.add_subcommand("migrate", "copy a stopped directory's records and "
                                      "accounts into an empty PostgreSQL database");
  std::string migrate_to, conninfo, password_file;
  mig->add_option("--to", migrate_to, "the back end to move to: postgresql")
      ->check(CLI::IsMember({"postgresql"}))->required();
  mig->add_option("--db", conninfo, "the database, as a libpq connection string")->required();
  mig->add_option("--password-file", password_file,
                  "a file whose first line is the database password");
  // migrate takes the directory as a bare word too, bound to the same variable as its --dir.
  mig->add_option("DIR", dir, "the data directory");
  for (CLI::App* sub : {exp, imp, chk, bak, mig}) dir_option(sub);
  // migrate is left out of this loop because it has its own --db and --password-file above, where
  // --db is required.
  for (CLI::App* sub : {exp, imp, chk, bak}) {
    sub->add_option("--db", conninfo, "the directory's PostgreSQL database, as a libpq "
                    "connection string (in place of --dir)");
    sub->add_option("--password-file", password_file,
                    "a file whose first line is the database password");
  }
  bool quiet = false;
  for (CLI::App* sub : {exp, imp, chk, mig}) {
    sub->add_flag("--quiet", quiet, "no progress bar on a terminal's standard error");
  }

  CLI::App* who = app.add_subcommand("who", "list the connections of the running host");
  CLI::App* kick = app.add_subcommand("kick", "log a user off the running host");
  std::string conn_id, reason, text, to;
  kick->add_option("NAME", name, "the user's name");
  kick->add_option("--conn", conn_id, "the connection's id, as qorzl who shows it");
  kick->add_option("--reason", reason, "what the user is told");
  CLI::App* say = app.add_subcommand("say", "send a line to the users of the running host");
  say->add_option("TEXT", text, "the line")->required();
  say->add_option("--to", to, "only the user of this name");
  CLI::App* reload = app.add_subcommand(
      "reload", "apply qorzl.conf's limits and the message sources to the running host");
  CLI::App* status = app.add_subcommand("status", "the running host's uptime, users and counts");
  for (CLI::App* sub : {who, kick, say, reload, status}) dir_option(sub);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version also leave the parser as exceptions, with the success code; app.exit
    // prints their text and gives 0.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    return usage_error(app, e);
  }
  using namespace qorzl::tools;
  if (*init) {
    // Comes before the back end options are examined, so with --host-key they play no part.
    if (host_key_only) return run_host_key(dir);
    // True when exactly one of the two holds: postgresql without --db, or --db with sqlite. The
    // message then depends on which it was.
    if ((backend == "postgresql") != !init_options.database.empty()) {
      return fail(backend == "postgresql" ? "--backend postgresql needs --db CONNINFO"
                                          : "--db, --password-file and --join are for --backend postgresql");
    }
    // The test above has already ruled out --db with sqlite, so only the two other PostgreSQL
    // options are left to refuse.
    if (backend == "sqlite" && (init_options.join || !init_options.password_file.empty())) {
      return fail("--db, --password-file and --join are for --backend postgresql");
    }
    return run_init(dir, init_options);
  }
  if (*serve) return run_serve(dir, telnet, ssh, web, log_format);
  if (*uadd) {
    return with_password(from_stdin, [&](const std::string& pw) {
      return user_add(dir, name, keys, pw, std::cout);
    });
  }
  if (*ukeys) return done(user_keys(dir, name, keys_request, std::cout));
  if (*usshkey) return done(user_sshkey(dir, name, ssh_request, std::cout));
  if (*uset) {
    SettingsRequest request;
    // Only a setting given on the command line is put in the request, so user_set can tell "leave
    // this" from a new value.
    if (charset_option->count() > 0) request.charset = charset;
    if (colour_option->count() > 0) request.colour = colour;
    if (paging_option->count() > 0) request.paging = paging;
    return done(user_set(dir, name, request, std::cout));
  }
  if (*upass) {
    return with_password(from_stdin, [&](const std::string& pw) {
      return user_passwd(dir, name, pw, std::cout);
    });
  }
  if (*ulist) return done(user_list(dir, std::cout));
  if (*urem) return done(user_remove(dir, name, force, std::cout));
  // Must come before the commands that open a database, since libpq reads the environment when it
  // connects. The init, serve and user commands have returned by now.
  if (!password_file.empty()) {
    if (qorzl::Status s = use_password_file(password_file); !s.ok()) return fail(s.message());
  }
  if (*exp) return run_export(dir, conninfo, format, lossy, file, quiet);
  if (*imp) return run_import(dir, conninfo, file, mode, quiet);
  if (*chk) return run_check(dir, conninfo, repair, quiet);
  // Tested before the backup below, which takes only dir and would otherwise leave the --db given
  // without any effect.
  if (*bak && !conninfo.empty()) {
    return fail("a directory on PostgreSQL is backed up with the server's own tools: "
                "pg_dump --format=custom, or the server's base backups");
  }
  if (*bak) return done(backup_directory(dir, dest, std::cout));
  if (*mig) return run_migrate(dir, migrate_to, conninfo, password_file, quiet);
  // Columns are for a reader at a terminal; output into a pipe or file keeps the host's text as
  // sent, which scripts can split.
  const bool table = isatty(STDOUT_FILENO) != 0;
  // Returns live_command's status unchanged, so a missing host gives kNoHost and not the 1 of a
  // refusal.
  auto live = [&](qorzl::server::Request r, bool as_table) {
    return live_command(dir, r, as_table, std::cout, std::cerr);
  };
  if (*who) return live({"who", {}}, table);
  if (*kick) {
    // The two are equal when both are empty or both are given, and either is refused. The request
    // carries both in fixed places, one of them empty.
    if (name.empty() == conn_id.empty()) return fail("kick takes a NAME or --conn ID, one of them");
    return live({"kick", {name, conn_id, reason}}, false);
  }
  // An omitted --to is sent as an empty string, so the request has two arguments in either case.
  if (*say) return live({"say", {text, to}}, false);
  if (*reload) return live({"reload", {}}, false);
  if (*status) return live({"status", {}}, table);
  // Each subcommand declared above has returned by now and the parser insists on one, so this only
  // gives the function an end.
  return 1;
}
