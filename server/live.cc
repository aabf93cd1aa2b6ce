// The live commands' dispatch and answers.
#include "server/live.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include <array>
#include <sstream>

#include "frame/records.h"
#include "host/host_texts.h"
#include "server/console.h"
#include "tools/dirtools.h"

namespace qorzl::server {

namespace {

// Gives UTC whatever the host's time zone is: gmtime_r fills the caller's tm, so no static buffer
// is shared. The text is 20 characters for a four-digit year, which the 32 bytes hold with room to
// spare.
std::string utc(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// An empty user or terminal would leave nothing between two TABs; the placeholder keeps something
// readable in the column.
std::string or_none(const std::string& s, const char* none) { return s.empty() ? none : s; }

// "1 connection", "2 connections".
std::string counted(std::size_t n, std::string_view what) {
  // Only exactly 1 drops the "s", so zero reads "0 connections". The plural is a bare "s", so what
  // must be a noun that takes one.
  return std::to_string(n) + " " + std::string(what) + (n == 1 ? "" : "s");
}

// Builds the table from one call to connections(), so the rows and the count on the console line
// come from the same snapshot. Page requests and connections refused at the door are left out
// there already. Idle time is cut to whole seconds before span_text sees it.
Answer who(LiveHost& live) {
  std::string out = "ID\tUSER\tTRANSPORT\tADDRESS\tTERMINAL\tWHERE\tIDLE\tSINCE\n";
  const auto conns = live.frontend.connections();
  for (const Frontend::Connection& c : conns) {
    out += std::to_string(c.id) + "\t" + or_none(c.user, "-") + "\t" + c.transport + "\t" +
           c.address + "\t" + or_none(c.terminal, "-") + "\t" + c.place + "\t" +
           span_text(std::chrono::duration_cast<std::chrono::seconds>(c.idle)) + "\t" +
           utc(c.since) + "\n";
  }
  console_line("control: who (" + counted(conns.size(), "connection") + ")");
  return Answer::Ok(out);
}

// The name decides: when it is given, the id field is not even parsed. An id is needed only for an
// empty name, which is how a connection not yet logged in can be reached.
Answer kick(LiveHost& live, const Request& r) {
  if (r.args.size() != 3) return Answer::Refused("kick takes a name, an id and a reason");
  const std::string& name = r.args[0];
  Token id = 0;
  if (name.empty()) {
    const std::string& t = r.args[1];
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
    // The whole field must be a number: "12x" stops at the x, so end falls short of the field's
    // end, and an empty field fails with an error code. Zero is refused too.
    if (ec != std::errc() || end != t.data() + t.size() || id == 0) {
      return Answer::Refused("\"" + t + "\" is no connection id (qorzl who lists them)");
    }
  }
  const std::string reason = r.args[2].empty() ? "no reason given" : r.args[2];
  // With false the user is shown the reason. Frontend::kick writes a logoff line for each session,
  // so those stand on the console before the summary line below.
  const int n = live.frontend.kick(name, id, reason, false);
  const std::string whom = name.empty() ? "connection " + r.args[1] : quote_name(name);
  console_line("control: kick " + whom + " (" + counted(n, "connection") + ")");
  if (n == 0) {
    return Answer::Refused(name.empty() ? "no connection " + r.args[1] + " is open"
                                        : "no user " + quote_name(name) + " is logged in");
  }
  return Answer::Ok("logged off " + counted(n, "connection") + " of " + whom + "\n");
}

Answer say(LiveHost& live, const Request& r) {
  if (r.args.size() != 2 || r.args[0].empty()) return Answer::Refused("say takes a text");
  // The count covers each user the line was queued for. While a user's pager is paused or holds
  // output the line stays in the session's notices, yet that user is counted as told.
  const int n = live.frontend.tell(r.args[0], r.args[1]);
  const std::string whom = r.args[1].empty() ? "everyone" : quote_name(r.args[1]);
  console_line("control: say to " + whom + " (" + counted(n, "user") + ")");
  if (n == 0) {
    return Answer::Refused(r.args[1].empty() ? "no user is in the directory"
                                             : "no user " + whom + " is logged in");
  }
  return Answer::Ok("told " + counted(n, "user") + "\n");
}

// Everything is read and checked before anything changes: a fault anywhere leaves the
// running settings and texts as they were.
Answer reload(LiveHost& live) {
  // Config and texts are loaded into locals, and each later step runs only while s is ok, so an
  // early fault skips the rest.
  host::Config config;
  Status s = host::load_config(live.dir / host::kConfigFile, &config);
  host::HostTexts texts;
  if (s.ok()) s = host::HostTexts::load(live.dir, &texts);
  if (s.ok()) {
    // Last of the steps that can fail, because it works on the running host while the two before
    // it only fill locals. Once it succeeds nothing below can refuse, so messages, texts and
    // settings change together.
    s = live.host.reload_messages();
    if (!s.ok()) s = Status::Invalid("the message source has faults; the running one stays:\n" +
                                     s.message());
  }
  if (!s.ok()) {
    // The console gets the first line only; without a line break find gives npos and substr keeps
    // the whole message. The operator's answer carries the full text.
    console_line("control: reload refused: " + s.message().substr(0, s.message().find('\n')));
    return Answer::Refused(s.message());
  }
  // Must come before live.config is overwritten below, or the comparison would find no difference.
  const std::string restart = restart_settings(live.config, config);
  live.frontend.reconfigure(config, std::move(texts));
  live.config = config;
  console_line("control: reloaded qorzl.conf and the message sources" +
               (restart.empty() ? "" : " (" + restart + " changed: they take a restart)"));
  std::string out = "reloaded qorzl.conf and the message sources\n";
  if (!restart.empty()) out += "these take effect at a restart: " + restart + "\n";
  return Answer::Ok(out);
}

Answer status(LiveHost& live) {
  // The steady clock does not jump when the system time is set, so the uptime stays right.
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - live.started);
  const host::Host::Counts counts = live.host.counts();
  // Connections include callers still at the login prompts, while users() counts logged-in
  // sessions only, so the two figures may differ.
  const auto conns = live.frontend.connections();
  console_line("control: status");
  return Answer::Ok("uptime\t" + span_text(up) + "\nusers\t" +
                    std::to_string(live.frontend.users()) + "\nconnections\t" +
                    std::to_string(conns.size()) + "\nmodule calls\t" +
                    std::to_string(counts.calls) + "\nfailed writes\t" +
                    std::to_string(counts.failed_writes) + "\n");
}

Answer account_removed(LiveHost& live, const Request& r) {
  if (r.args.size() != 1 || r.args[0].empty()) return Answer::Refused("a name is wanted");
  // The id 0 is not looked at, as the name is not empty. With true the user sees the
  // account-removed text, and the reason given here goes only to the console. A count of zero is
  // still Ok: the user need not be on.
  const int n = live.frontend.kick(r.args[0], 0, "account removed", true);
  console_line("control: account " + quote_name(r.args[0]) + " removed (" +
               counted(n, "connection") + " logged off)");
  return Answer::Ok();
}

Answer account_keys(LiveHost& live, const Request& r) {
  if (r.args.empty() || r.args[0].empty()) return Answer::Refused("a name is wanted");
  // The check above guarantees a first argument, so begin() + 1 is valid. A name alone gives an
  // empty list, which replaces the keys with none.
  const std::vector<std::string> keys(r.args.begin() + 1, r.args.end());
  const int n = live.frontend.set_keys(r.args[0], keys);
  console_line("control: keys of " + quote_name(r.args[0]) + " changed (" +
               counted(n, "connection") + ")");
  return Answer::Ok();
}

// The host's own data files: categories, entries, lines; on PostgreSQL the tables of its
// database, which one transaction spans.
Answer host_files(LiveHost& live, std::array<btv::KeyedFile*, 3>* files) {
  for (std::size_t i = 0; i < files->size(); ++i) {
    (*files)[i] = live.host.keyed(kDataFiles[i].name);
    if (!(*files)[i]) {
      return Answer::Refused(std::string(kDataFiles[i].name) + " is not open in the host");
    }
  }
  return Answer::Ok();
}

// The operator's changes to the directory. The control socket's events are served by the
// reactor between rounds, and a round is where every call into the module runs: none is
// running now and none starts before this returns, so the change sits between two calls.
Answer import(LiveHost& live, const Request& r, const ProgressFn& progress) {
  if (r.args.size() != 2) return Answer::Refused("import takes a file and a mode");
  const std::filesystem::path file = r.args[0];
  if (!file.is_absolute()) {
    return Answer::Refused("\"" + r.args[0] + "\" is not an absolute path (the host reads it)");
  }
  tools::ImportOptions o;
  o.format = tools::format_for(file);
  o.progress = progress;
  const std::string& mode = r.args[1];
  if (mode == "add") {
    o.mode = tools::ImportMode::add;
  } else if (mode == "skip-existing") {
    o.mode = tools::ImportMode::skip_existing;
  } else if (mode == "replace") {
    o.mode = tools::ImportMode::replace;
  } else {
    return Answer::Refused("\"" + mode + "\" is no import mode (add, skip-existing, replace)");
  }
  std::array<btv::KeyedFile*, 3> files{};
  if (Answer no = host_files(live, &files); !no.ok) return no;
  std::ostringstream report;
  tools::ImportSummary sum;
  Status s = tools::import_into(files, live.host.database() != nullptr, file, o, report, &sum);
  if (!s.ok()) {
    console_line("control: import from " + file.string() + " refused: " +
                 s.message().substr(0, s.message().find('\n')));
    return Answer::Refused(report.str() + s.message());
  }
  console_line("the operator imported " + tools::import_counts(sum) + " from " + file.string() +
               " (mode " + mode + ")");
  return Answer::Ok(report.str());
}

Answer repair(LiveHost& live, const ProgressFn& progress) {
  std::array<btv::KeyedFile*, 3> files{};
  if (Answer no = host_files(live, &files); !no.ok) return no;
  std::ostringstream report;
  tools::CheckCounts counts;
  Status s;
  if (btv::pg::Database* db = live.host.database()) {
    s = tools::repair_tables(*db, files, live.host.conninfo(), report, &counts, progress);
  } else {
    std::array<btv::File*, 3> sqlite{};
    for (std::size_t i = 0; i < sqlite.size(); ++i) sqlite[i] = live.host.file(kDataFiles[i].name);
    s = tools::repair_files(sqlite, live.dir, report, &counts, progress);
  }
  if (!s.ok()) {
    console_line("control: check --repair failed: " +
                 s.message().substr(0, s.message().find('\n')));
    return Answer::Refused(report.str() + s.message());
  }
  console_line("the operator repaired the directory: removed " + std::to_string(counts.removed) +
               " records, refiled " + std::to_string(counts.refiled) + ", rewrote " +
               std::to_string(counts.rewritten) + " (" + std::to_string(counts.findings) +
               " findings)");
  return Answer::Ok("findings\t" + std::to_string(counts.findings) + "\n" + report.str());
}

}  // namespace

// Shows the two largest units and drops the rest: 45 gives "45s", 723 gives "12m03s", 11220 gives
// "3h07m". Hours do not roll over into days, so 90000 gives "25h00m". A negative span counts as
// zero.
std::string span_text(std::chrono::seconds span) {
  const long t = static_cast<long>(span.count() < 0 ? 0 : span.count());
  char buf[32];
  if (t < 60) {
    std::snprintf(buf, sizeof buf, "%lds", t);
  } else if (t < 3600) {
    std::snprintf(buf, sizeof buf, "%ldm%02lds", t / 60, t % 60);
  } else {
    // For 11220 seconds, t / 60 is 187 minutes, and 187 % 60 leaves the 7 after 3 hours.
    std::snprintf(buf, sizeof buf, "%ldh%02ldm", t / 3600, t / 60 % 60);
  }
  return buf;
}

std::string restart_settings(const host::Config& a, const host::Config& b) {
  std::string out;
  // Puts a comma before each name but the first, so two differences read "[telnet] address, [web]
  // origins".
  auto note = [&out](bool differs, const char* name) {
    if (differs) out += (out.empty() ? "" : ", ") + std::string(name);
  };
  // None of the settings that Frontend::reconfigure copies appear in this list. A setting added to
  // the config belongs in one of the two places, or a reload would neither apply it nor mention
  // it.
  note(a.telnet != b.telnet, "[telnet] address");
  note(a.ssh != b.ssh, "[ssh] address");
  note(a.ssh_host_key != b.ssh_host_key, "[ssh] host_key");
  note(a.ssh_legacy_algorithms != b.ssh_legacy_algorithms, "[ssh] legacy_algorithms");
  note(a.ssh_login_seconds != b.ssh_login_seconds, "[ssh] login_seconds");
  note(a.web != b.web, "[web] address");
  note(a.web_origins != b.web_origins, "[web] origins");
  note(a.web_trusted_proxies != b.web_trusted_proxies, "[web] trusted_proxies");
  note(a.hasher_threads != b.hasher_threads, "[limits] hasher_threads");
  note(a.signups_per_address_per_hour != b.signups_per_address_per_hour,
       "[accounts] signups_per_address_per_hour");
  note(a.durability != b.durability, "[files] durability");
  return out;
}

Answer live_command(LiveHost& live, const Request& r, const ProgressFn& progress) {
  // A command may come between two rounds of a batch: what the rounds hold is committed
  // first, so an import or a repair never writes inside the calls' open transaction.
  live.host.commit_held();
  const std::string& c = r.command;
  if (c == "who") return who(live);
  if (c == "kick") return kick(live, r);
  if (c == "say") return say(live, r);
  if (c == "reload") return reload(live);
  if (c == "status") return status(live);
  if (c == "account-removed") return account_removed(live, r);
  if (c == "account-keys") return account_keys(live, r);
  if (c == "import") return import(live, r, progress);
  if (c == "repair") return repair(live, progress);
  // The commands are matched exactly, case included. What matches none is logged and refused, with
  // nothing changed beyond the commit above.
  console_line("control: unknown command " + quote_name(c));
  return Answer::Refused("unknown command \"" + c + "\"");
}

}  // namespace qorzl::server
