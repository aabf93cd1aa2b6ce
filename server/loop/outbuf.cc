// Output queue: sent bytes are dropped from the front lazily, so a partial send costs no copy.
#include "server/loop/outbuf.h"

namespace qorzl::server {

namespace {
constexpr std::size_t kCompactAt = 4096;        // move the tail down once this much is sent
constexpr std::size_t kKeepCapacity = 1 << 16;  // give back memory a burst left behind
}  // namespace

void OutputBuffer::append(std::string_view bytes) { bytes_.append(bytes); }

void OutputBuffer::consume(std::size_t n) {
  if (n >= size()) {
    clear();
    return;
  }
  head_ += n;
  if (head_ >= kCompactAt && head_ * 2 >= bytes_.size()) {
    bytes_.erase(0, head_);
    head_ = 0;
  }
}

void OutputBuffer::clear() {
  head_ = 0;
  if (bytes_.capacity() > kKeepCapacity) {
    std::string().swap(bytes_);
  } else {
    bytes_.clear();
  }
}

}  // namespace qorzl::server
