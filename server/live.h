// The operator's live commands as the running host answers them on its control socket: who,
// kick, say, reload, status, and the account changes the `qorzl user` tools report.
//
// Requests (fields after the command, in order):
//   who                          a header and one row per connection, fields TAB-separated
//   kick NAME ID REASON          by name, or by connection id when NAME is empty
//   say TEXT TO                  TO empty: every user in the directory
//   reload                       qorzl.conf and the message sources, checked first
//   status                       "name<TAB>value" rows
//   account-removed NAME         users logged in as NAME are logged off, told why
//   account-keys NAME KEY...     users logged in as NAME hold these keys from now on
//   import PATH MODE             the file (an absolute path the host reads) into the host's
//                                own files, all or nothing; the report, or the faults
//   repair                       check --repair on the host's directory: a "findings<TAB>N"
//                                line, then the report
// An import and a repair tell their progress as they go (see ControlServer::Handler). Each
// command is one console line.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "host/config.h"
#include "host/host.h"
#include "server/control_protocol.h"
#include "server/frontend.h"

namespace qorzl::server {

struct LiveHost {
  Frontend& frontend;
  host::Host& host;
  std::filesystem::path dir;
  host::Config config;  // as in use: loaded at start, or by the last reload
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Runs on the reactor's thread between two calls into the module. A request it does not know
// or with the wrong fields is refused, naming what is wrong. progress is told of an import's
// records written and a repair's records checked.
Answer live_command(LiveHost& live, const Request& request, const ProgressFn& progress = {});

// "45s", "12m03s", "3h07m": an idle time or uptime for people.
std::string span_text(std::chrono::seconds span);

// The settings a reload from `before` to `after` leaves as they are until a restart (their
// names as qorzl.conf spells them, comma-separated); empty when none differ.
std::string restart_settings(const host::Config& before, const host::Config& after);

}  // namespace qorzl::server
