// The page the web listener serves, built into the program: index.html with the line under
// the terminal filled in, its script and style, and xterm.js with its fit addon.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "server/web/site.h"

namespace qorzl::server {

struct PageFacts {
  std::string host;    // the host's name as callers know it; empty leaves it out
  std::string telnet;  // the telnet listener's address as callers reach it; empty when none
  std::string ssh;     // the ssh listener's address; empty when none
};

// The line under the terminal, as plain text: "qorzl on HOST · telnet ADDRESS · ssh ADDRESS",
// each part left out when its fact is empty.
std::string page_line(const PageFacts& facts);

// The files by path ("/index.html", "/qorzl.js", "/qorzl.css", "/xterm.js", "/xterm.css",
// "/addon-fit.js"), the page's title and line filled in with the facts, HTML-escaped.
std::map<std::string, WebAsset, std::less<>> page_assets(const PageFacts& facts);

// The embedded files as shipped (index.html with its placeholders).
namespace page_files {
std::string_view index_html();
std::string_view qorzl_js();
std::string_view qorzl_css();
std::string_view xterm_js();
std::string_view xterm_css();
std::string_view addon_fit_js();
}  // namespace page_files

}  // namespace qorzl::server
