// The web connection: the request routed to a file, an error or the websocket; after the
// upgrade every message goes through on_message, and data leaves receive() in one piece.
#include "server/web/web.h"

namespace qorzl::server {

namespace {

// Takes a connection's bytes through two stages. receive() feeds the HTTP parser until the request
// head is whole, then answer() queues a file or an error, or open() creates the websocket; from
// then on bytes go to the socket, which calls back into on_message(). socket_ and response_only_
// record which way it went, and receive() and send() branch on them. Output of both stages lands
// in out_, so the order of appends is the order on the wire.
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<WindowSize> parse_window_size(std::string_view m) {
  std::size_t i = 0;
  auto literal = [&](char c) {
    while (i < m.size() && json_space(m[i])) ++i;
    if (i == m.size() || m[i] != c) return false;
    ++i;
    return true;
  };
  // Takes the text between quotes as it stands, without decoding escapes. A failure gives an empty
  // name, which the member loop rejects.
  auto name = [&]() -> std::string_view {
    if (!literal('"')) return {};
    const std::size_t end = m.find('"', i);
    if (end == std::string_view::npos) return {};
    const std::string_view n = m.substr(i, end - i);
    i = end + 1;
    return n;
  };
  // A JSON integer from 1 to 65535: no sign, no leading zero, no fraction.
  auto number = [&]() -> std::uint16_t {
    while (i < m.size() && json_space(m[i])) ++i;
    const std::size_t start = i;
    // The bound is tested before each digit, so v stops at 655359 at most and cannot overflow:
    // "70000" ends at 70000 and is then refused as 0.
    std::uint32_t v = 0;
    while (i < m.size() && m[i] >= '0' && m[i] <= '9' && v <= 65535) v = v * 10 + (m[i++] - '0');
    if (i == start || m[start] == '0' || v > 65535) return 0;
    return static_cast<std::uint16_t>(v);
  };
  if (!literal('{')) return std::nullopt;
  WindowSize size;
  for (int member = 0; member < 2; ++member) {
    if (member == 1 && !literal(',')) return std::nullopt;
    const std::string_view n = name();
    if (!literal(':')) return std::nullopt;
    std::uint16_t& slot = n == "cols" ? size.cols : size.rows;
    // 0 means not yet set, as number() gives 0 just for failure. {"cols":80,"cols":90} therefore
    // fails here on the second member, and two accepted members are always one of each. Any other
    // name is refused before the slot is written.
    if ((n != "cols" && n != "rows") || slot != 0) return std::nullopt;
    slot = number();
    if (slot == 0) return std::nullopt;
  }
  if (!literal('}')) return std::nullopt;
  while (i < m.size() && json_space(m[i])) ++i;
  if (i != m.size()) return std::nullopt;
  return size;
}

// Both deadlines count from the connect, not from the upgrade, so a request head that takes over a
// second leaves no settle time.
Web::Web(DataHandler on_data, TimePoint connected_at, std::string peer,
         std::shared_ptr<const WebSite> site)
    : on_data_(std::move(on_data)),
      peer_(std::move(peer)),
      site_(std::move(site)),
      settle_deadline_(connected_at + kSettleTime),
      request_deadline_(connected_at + kRequestTime) {}

Web::~Web() = default;

Status Web::receive(std::string_view wire) {
  std::string_view frames = wire;
  if (!socket_) {
    if (response_only_) return Status::Ok();
    const HttpParser::State state = parser_.feed(wire);
    if (state == HttpParser::State::need_more) return Status::Ok();
    if (state == HttpParser::State::error) {
      std::vector<HttpHeader> allow;
      if (parser_.error_status() == 405) allow.push_back({"Allow", "GET, HEAD"});
      refuse(parser_.error_status(), false, std::move(allow));
      return Status::Ok();
    }
    answer(parser_.request());
    if (!socket_) return Status::Ok();
    // Frames may arrive in the same read as the request head; what the parser left over is decoded
    // now.
    frames = parser_.rest();
  }
  const Status status = socket_->receive(frames);
  if (!decoded_.empty()) {
    std::string data;
    // Emptied before the handler runs, so the next receive() starts clean. The handler runs even
    // when status is an error, and after any size message of the same read has taken effect.
    data.swap(decoded_);
    if (on_data_) on_data_(data);
  }
  return status;
}

void Web::answer(const HttpRequest& request) {
  // Any client can write this header, so it counts just when the site knows the peer as a proxy.
  if (site_->trusted(peer_)) {
    if (const auto hops = request.header("x-forwarded-for")) {
      forwarded_for_ = site_->forwarded_caller(*hops).value_or("");
    }
  }
  const bool head = request.method == "HEAD";
  if (request.path() == "/ws") {
    if (head) return refuse(405, true, {{"Allow", "GET"}});
    const UpgradeAnswer upgrade = check_upgrade(request);
    if (upgrade.status == 426) return refuse(426, false, {{"Sec-WebSocket-Version", "13"}});
    if (upgrade.status != 101) return refuse(upgrade.status, false);
    const std::optional<std::string> origin = request.header("origin");
    // Browsers let a page of any origin open a websocket, so the check has to be made here. A
    // request without an Origin is refused too.
    if (!origin || !site_->origin_allowed(*origin)) return refuse(403, false);
    return open(upgrade.accept);
  }
  if (const WebAsset* file = site_->asset(request.path())) return answer_file(request, *file);
  refuse(404, head);
}

void Web::answer_file(const HttpRequest& request, const WebAsset& file) {
  // Content-Length gives the body's size for HEAD as well, though the body is then left out.
  out_.append(http_head(200, {{"Content-Type", file.content_type},
                              {"Content-Length", std::to_string(file.body.size())},
                              {"Cache-Control", "no-cache"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Content-Security-Policy", site_->security_policy()},
                              {"Referrer-Policy", "no-referrer"},
                              {"Connection", "close"}}));
  if (request.method != "HEAD") out_.append(file.body);
  response_only_ = true;
  held_.clear();
}

void Web::refuse(int status, bool head_only, std::vector<HttpHeader> extra) {
  out_.append(http_error(status, head_only, std::move(extra)));
  response_only_ = true;
  held_.clear();
}

void Web::open(std::string_view accept) {
  // The 101 head must be in out_ before the socket can append a frame.
  out_.append(upgrade_response(accept));
  socket_ = std::make_unique<WebSocket>(
      out_, [this](WebSocket::Kind kind, std::string_view m) { on_message(kind, m); });
  if (!held_.empty()) socket_->send(WebSocket::Kind::binary, held_);
  held_.clear();
  // Closing comes after the held text, because the socket sends nothing once a close is queued.
  if (finish_on_open_) socket_->close();
}

void Web::on_message(WebSocket::Kind kind, std::string_view message) {
  if (kind == WebSocket::Kind::text) {
    if (const std::optional<WindowSize> size = parse_window_size(message)) {
      width_ = size->cols;
      height_ = size->rows;
      size_known_ = true;
      return;
    }
  }
  // Collected instead of handed on, so three keystroke messages in one read reach the handler as
  // one call.
  decoded_.append(message);
}

void Web::send(std::string_view text) {
  if (text.empty()) return;
  if (socket_) {
    socket_->send(WebSocket::Kind::binary, text);
  } else if (!response_only_) {
    held_.append(text);
  }
}

void Web::finish() {
  if (socket_) {
    socket_->close();
  } else {
    finish_on_open_ = true;
  }
}

bool Web::settled(TimePoint now) const { return size_known_ || now >= settle_deadline_; }

const std::string& Web::terminal_type() const {
  static const std::string kXterm = "xterm-256color";
  return kXterm;
}

}  // namespace qorzl::server
