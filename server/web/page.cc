// The page's files as the listener serves them; the placeholders of index.html are filled in
// once, when the listener opens.
#include "server/web/page.h"

namespace qorzl::server {

namespace {

// The listener's facts become a map from path to file: page_line() and page_assets() compose plain
// text, html_escaped() makes it fit for markup, and filled() puts it in place of the markers in
// index.html. The script and style files are copied unchanged. Escaping must come before filling,
// because filled() inserts values as they stand.
std::string html_escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Every "{{NAME}}" in the page replaced; the values are already escaped.
std::string filled(std::string_view page, const std::map<std::string_view, std::string>& values) {
  std::string out;
  while (true) {
    const std::size_t open = page.find("{{");
    const std::size_t close = open == std::string_view::npos ? open : page.find("}}", open);
    // An opening "{{" with no "}}" after it ends the loop, and the remaining text is copied as it
    // is.
    if (close == std::string_view::npos) break;
    out.append(page.substr(0, open));
    const auto value = values.find(page.substr(open + 2, close - open - 2));
    // An unknown name keeps its braces, so "{{OTHER}}" appears unchanged in the page.
    out.append(value == values.end() ? std::string(page.substr(open, close + 2 - open))
                                     : value->second);
    // Scanning goes on after the marker and never over the inserted value, so a host name holding
    // "{{ABOUT}}" is not expanded.
    page.remove_prefix(close + 2);
  }
  out.append(page);
  return out;
}

}  // namespace

std::string page_line(const PageFacts& facts) {
  std::string line = "qorzl";
  // Each part brings its own separator, so with only ssh set nothing is left dangling between the
  // name and the address.
  if (!facts.host.empty()) line += " on " + facts.host;
  if (!facts.telnet.empty()) line += " \u00b7 telnet " + facts.telnet;
  if (!facts.ssh.empty()) line += " \u00b7 ssh " + facts.ssh;
  return line;
}

std::map<std::string, WebAsset, std::less<>> page_assets(const PageFacts& facts) {
  const std::string title = facts.host.empty() ? "qorzl" : "qorzl \u2014 " + facts.host;
  const std::string html = "text/html; charset=utf-8";
  const std::string js = "text/javascript; charset=utf-8";
  const std::string css = "text/css; charset=utf-8";
  return {
      {"/index.html",
       {html, filled(page_files::index_html(),
                     {{"TITLE", html_escaped(title)}, {"ABOUT", html_escaped(page_line(facts))}})}},
      {"/qorzl.js", {js, std::string(page_files::qorzl_js())}},
      {"/qorzl.css", {css, std::string(page_files::qorzl_css())}},
      {"/xterm.js", {js, std::string(page_files::xterm_js())}},
      {"/xterm.css", {css, std::string(page_files::xterm_css())}},
      {"/addon-fit.js", {js, std::string(page_files::addon_fit_js())}},
  };
}

}  // namespace qorzl::server
