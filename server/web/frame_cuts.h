// Where a client's websocket frames begin and end, so that a control frame reaches wslay whole.
// wslay acts on a control frame's payload as the bytes come, so a close frame cut across two
// reads could end the connection with another code than the same frame read at once, and a
// pong queued before a close in the same read is dropped with wslay's queue; so each control
// frame is handed on whole and as the end of its piece, and data frames pass through as they
// come. No I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorzl::server {

class FrameCuts {
 public:
  // The largest part held back: the longest header and a control frame's longest payload.
  static constexpr std::size_t kMaxHeld = 14 + 125;

  // Takes the next bytes of the connection; returns those that may go on to wslay now, in
  // order, in pieces: each whole control frame ends a piece (none is empty). A frame header
  // not yet whole, and a control frame not yet whole, are held (at most kMaxHeld bytes) and go
  // out with the read that completes them. A control frame that says it is longer than a
  // control frame may be is passed on as it comes, for wslay to refuse.
  std::vector<std::string> take(std::string_view wire);

  std::size_t held() const { return held_.size(); }

 private:
  std::string held_;
  std::uint64_t data_left_ = 0;  // payload bytes of the current data frame still to pass
};

}  // namespace qorzl::server
