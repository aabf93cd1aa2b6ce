// `qorzl serve`: the host on a data directory with its telnet, ssh and web front end, until SIGINT or
// SIGTERM ends it cleanly.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "host/config.h"
#include "server/console.h"
#include "server/loop/socket.h"
#include "server/web/site.h"

namespace qorzl::server {

struct ServeOptions {
  std::filesystem::path dir = "./data";
  std::string telnet;  // "H:P"; empty: the address in qorzl.conf
  std::string ssh;     // the same for ssh
  std::string web;     // the same for the browser's page
  LogFormat log_format = LogFormat::text;  // of the console lines on stdout
};

// Runs until a stop signal; returns the process's exit status: 0 after a clean shutdown, 1
// when the host cannot start (the reason on stderr, naming the file or address: the ssh host
// key missing or unreadable among them) or when
// walks had to be left unfinished at shutdown. SIGINT and SIGTERM are blocked in the calling
// thread (and so in the worker it starts) and read from a signalfd.
//
// For tests only: QORZL_MINUTE_SECONDS=N in the environment makes the idle settings count
// minutes of N seconds (1 to 60).
int serve(const ServeOptions& options);

// What the web listener serves: the page naming the host and the telnet and ssh addresses,
// the websocket open to the page's own origin (and localhost's, on loopback) and to the
// configured origins, X-Forwarded-For believed from the configured proxies.
std::shared_ptr<const WebSite> web_site(const host::Config& config, const std::string& name,
                                        const Endpoint& telnet, const Endpoint& ssh,
                                        const Endpoint& web);

}  // namespace qorzl::server
