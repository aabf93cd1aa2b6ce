// A frame header's length fields as RFC 6455 lays them out (see frame_cuts.h).
#include "server/web/frame_cuts.h"

#include <algorithm>

namespace qorzl::server {

namespace {

// The header's size, or 0 while its first two bytes have not come.
std::size_t header_size(std::string_view b) {
  if (b.size() < 2) return 0;
  const unsigned len7 = static_cast<unsigned char>(b[1]) & 0x7F;
  // A second byte of 0xFE has the mask bit and length code 126, so the header is 2 + 2 + 4 = 8
  // bytes.
  const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const std::size_t mask = static_cast<unsigned char>(b[1]) & 0x80 ? 4 : 0;
  return 2 + ext + mask;
}

// The header must be whole, as take() checks first. Extended lengths are big-endian: 126 followed
// by 0x01 0x00 gives 256.
std::uint64_t payload_size(std::string_view header) {
  const unsigned len7 = static_cast<unsigned char>(header[1]) & 0x7F;
  const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  if (ext == 0) return len7;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < ext; ++i) n = n << 8 | static_cast<unsigned char>(header[2 + i]);
  return n;
}

}  // namespace

std::vector<std::string> FrameCuts::take(std::string_view wire) {
  std::string b = std::move(held_);
  held_.clear();
  b.append(wire);
  std::vector<std::string> pieces;
  std::string out;
  std::size_t at = 0;
  while (at < b.size()) {
    if (data_left_ > 0) {
      // The smaller value is picked in 64 bits before narrowing, since a frame may announce more
      // than size_t holds.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, b.size() - at));
      out.append(b, at, n);
      at += n;
      data_left_ -= n;
      continue;
    }
    const std::string_view rest = std::string_view(b).substr(at);
    const std::size_t hsize = header_size(rest);
    if (hsize == 0 || rest.size() < hsize) break;
    const std::uint64_t psize = payload_size(rest);
    const bool control = static_cast<unsigned char>(rest[0]) & 0x08;
    // An oversized control frame takes the data path, so its payload is never held back and
    // kMaxHeld stays true.
    if (!control || psize > 125) {
      out.append(rest.substr(0, hsize));
      at += hsize;
      data_left_ = psize;
      continue;
    }
    if (rest.size() < hsize + psize) break;
    out.append(rest.substr(0, hsize + psize));
    at += hsize + psize;
    // Data bytes gathered before the control frame leave in the same piece, which keeps the wire
    // order.
    pieces.push_back(std::move(out));
    out.clear();
  }
  if (!out.empty()) pieces.push_back(std::move(out));
  // After a break, at still points to the unfinished header, so the next call parses that frame
  // again from its start.
  held_.assign(b, at);
  return pieces;
}

}  // namespace qorzl::server
