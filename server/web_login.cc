// A web connection's request: the page and its files are answered and the connection ends;
// the websocket makes it a caller, who then logs in as over telnet.
#include "server/console.h"
#include "server/frontend.h"

namespace qorzl::server {

void Frontend::web_request(Session& s) {
  Web& web = *s.web;
  if (web.response_only()) {
    begin_close(s);  // once the answer is sent
    return;
  }
  if (!web.upgraded()) return;  // the request head is still coming
  if (s.phase_timer) reactor_.cancel_timer(s.phase_timer);
  s.phase_timer = 0;
  // Behind a trusted proxy the caller is the one it names, for the limits and the console.
  if (std::string caller = web.forwarded_for(); !caller.empty()) s.peer = std::move(caller);
  if (!admit_caller(s)) return;
  first_prompt(s);
}

}  // namespace qorzl::server
