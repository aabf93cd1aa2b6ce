// Console lines with a timestamp, written whole.
#include "server/console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "host/text.h"
#include "host/visible.h"

namespace qorzl::server {

std::string utc_timestamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void console_line(std::string_view text) {
  std::string line = utc_timestamp();
  line += ' ';
  line += host::visible(text);
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = std::max<std::size_t>(host::text::utf8_unit(name, i).length, 1);
    if (name[i] == '"' || name[i] == '\\') out += '\\';
    out += host::visible(name.substr(i, n));
    i += n;
  }
  return out + "\"";
}

}  // namespace qorzl::server
