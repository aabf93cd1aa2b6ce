// Bytes queued for one connection and not yet sent, with the count the host bounds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qorzl::server {

class OutputBuffer {
 public:
  // Queues bytes behind those already queued.
  void append(std::string_view bytes);
  // The unsent bytes, oldest first; valid until the next append, consume or clear.
  std::string_view pending() const { return std::string_view(bytes_).substr(head_); }
  // Drops the first n unsent bytes (all of them when n exceeds size()).
  void consume(std::size_t n);
  void clear();
  // Unsent bytes: what the host compares with its per-user bound.
  std::size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }

 private:
  std::string bytes_;
  std::size_t head_ = 0;  // bytes_[0, head_) are sent
};

}  // namespace qorzl::server
