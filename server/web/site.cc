// The listener's shared answers; the security policy is written once from the origins.
#include "server/web/site.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "host/text.h"
#include "server/web/http.h"

namespace qorzl::server {

namespace {

// A numeric address in the listener's form; nullopt for anything else.
std::optional<std::string> numeric_address(std::string_view text) {
  const std::string s(text);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, out, sizeof out);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::copy_n(&v6.s6_addr[12], 4, reinterpret_cast<unsigned char*>(&v4));
    return inet_ntop(AF_INET, &v4, out, sizeof out);
  }
  return inet_ntop(AF_INET6, &v6, out, sizeof out);
}

// The websocket URL of an origin: http to ws, https to wss.
std::string websocket_source(std::string_view origin) {
  for (auto [from, to] : {std::pair{"https://", "wss://"}, std::pair{"http://", "ws://"}}) {
    const std::size_t n = std::string_view(from).size();
    if (origin.size() > n && host::text::same(origin.substr(0, n), from)) {
      return to + std::string(origin.substr(n));
    }
  }
  return "";
}

}  // namespace

WebSite::WebSite(Settings settings, std::map<std::string, WebAsset, std::less<>> assets)
    : settings_(std::move(settings)), assets_(std::move(assets)) {
  // xterm.js writes its colours and cell sizes into <style> elements it makes, so styles
  // may be inline; scripts come from the host's own files only.
  policy_ = "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self'; font-src 'self'; connect-src 'self'";
  for (const std::string& origin : settings_.origins) {
    const std::string ws = websocket_source(origin);
    if (!ws.empty()) policy_ += " " + ws;
  }
  policy_ += "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

const WebAsset* WebSite::asset(std::string_view path) const {
  const auto it = assets_.find(path == "/" ? std::string_view("/index.html") : path);
  return it == assets_.end() ? nullptr : &it->second;
}

bool WebSite::origin_allowed(std::string_view origin) const {
  return std::any_of(settings_.origins.begin(), settings_.origins.end(),
                     [&](const std::string& o) { return host::text::same(o, origin); });
}

bool WebSite::trusted(std::string_view peer) const {
  return std::find(settings_.trusted_proxies.begin(), settings_.trusted_proxies.end(), peer) !=
         settings_.trusted_proxies.end();
}

std::optional<std::string> WebSite::forwarded_caller(std::string_view forwarded_for) const {
  const std::vector<std::string_view> hops = http_list(forwarded_for);
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    std::optional<std::string> address = numeric_address(*hop);
    if (!address) return std::nullopt;
    if (!trusted(*address)) return address;
  }
  return std::nullopt;
}

}  // namespace qorzl::server
