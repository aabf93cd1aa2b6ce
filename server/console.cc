// Console lines with a timestamp, written whole.
#include "server/console.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "host/text.h"
#include "host/visible.h"

namespace qorzl::server {
namespace {

// Builds a console line completely, then writes it to stdout. The text first goes through
// host::visible, which turns control bytes into backslash escapes, and only then into the plain or
// JSON form chosen by this shared setting. The setting is a lone atomic that guards no other data,
// so relaxed access is enough.
std::atomic<LogFormat> g_format{LogFormat::text};

// s (well-formed UTF-8) as a JSON string, quotes included.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Backslashes made by host::visible are doubled here: a BEL arrives as \x07 and leaves as
    // \\x07, which a JSON reader turns back into \x07.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string utc_timestamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void set_log_format(LogFormat format) { g_format.store(format, std::memory_order_relaxed); }

std::string format_line(LogFormat format, std::string_view time, std::string_view text) {
  if (format == LogFormat::json) {
    return "{\"time\":" + json_string(time) + ",\"text\":" + json_string(host::visible(text)) +
           "}\n";
  }
  std::string line(time);
  line += ' ';
  line += host::visible(text);
  line += '\n';
  return line;
}

void console_line(std::string_view text) {
  const std::string line =
      format_line(g_format.load(std::memory_order_relaxed), utc_timestamp(), text);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    // An interrupted call wrote nothing and is repeated; after a short write the loop goes on from
    // done. Another failure drops the rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size();) {
    // Stepping by whole units keeps a multi-byte character together for host::visible; the minimum
    // of 1 guarantees that the loop advances.
    const std::size_t n = std::max<std::size_t>(host::text::utf8_unit(name, i).length, 1);
    if (name[i] == '"' || name[i] == '\\') out += '\\';
    out += host::visible(name.substr(i, n));
    i += n;
  }
  return out + "\"";
}

}  // namespace qorzl::server
