// What every connection of one web listener shares: the files it serves, the origins allowed
// to open the websocket, the proxies whose X-Forwarded-For is believed. Made once when the
// listener opens and never changed after.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorzl::server {

struct WebAsset {
  std::string content_type;  // with its charset, e.g. "text/html; charset=utf-8"
  std::string body;
};

class WebSite {
 public:
  struct Settings {
    // Origin values allowed to open /ws, as a browser sends them ("http://127.0.0.1:8080").
    std::vector<std::string> origins;
    // Peer addresses (numeric, as the listener reports them) whose X-Forwarded-For is believed.
    std::vector<std::string> trusted_proxies;
  };

  // assets maps a path ("/index.html") to its file; "/" serves "/index.html".
  WebSite(Settings settings, std::map<std::string, WebAsset, std::less<>> assets);

  // The file at a request's path; nullptr when there is none.
  const WebAsset* asset(std::string_view path) const;
  // The Origin equals one allowed, ignoring ASCII letter case.
  bool origin_allowed(std::string_view origin) const;
  // The peer is one of the trusted proxies.
  bool trusted(std::string_view peer) const;
  // The address of the caller a trusted proxy names in X-Forwarded-For (its values joined by
  // ", "): the rightmost entry that is not itself a trusted proxy, as a numeric address in
  // the listener's form (an IPv4-mapped IPv6 address as IPv4); nullopt when an entry on the
  // way is no address, or every entry is a trusted proxy, or there is none.
  std::optional<std::string> forwarded_caller(std::string_view forwarded_for) const;
  // The Content-Security-Policy of the page: scripts and styles from the host itself, the
  // websocket to the allowed origins, nothing else.
  const std::string& security_policy() const { return policy_; }

 private:
  Settings settings_;
  std::map<std::string, WebAsset, std::less<>> assets_;
  std::string policy_;
};

}  // namespace qorzl::server
