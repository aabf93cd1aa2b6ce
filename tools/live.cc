// Connecting to the control socket, sending one line, reading the answer to the close.
#include "tools/live.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qorzl::tools {

namespace {
constexpr int kAnswerSeconds = 60;  // a host busy with a long import still answers within it
// The limit is tested before each recv, so an answer can pass it by up to 4095 bytes, one buffer
// less a byte; reading then stops and the reader judges what it was fed.
constexpr std::size_t kMaxAnswer = 16 * 1024 * 1024;

// Owns one descriptor, so each return of ask_host closes the socket. Copying is barred because two
// owners would close the same number twice, and the second close could hit a descriptor opened
// since.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};
}  // namespace

Status ask_host(const std::filesystem::path& dir, const server::Request& request,
                server::Answer* answer, const server::ProgressFn& progress) {
  std::string line;
  Status s = server::encode_request(request, &line);
  if (!s.ok()) return s;
  const std::string path = (dir / server::kControlSocket).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The test is >= because the NUL must fit too: memcpy below copies size() + 1 bytes. With
  // Linux's 108-byte sun_path, a path of 107 bytes fits and one of 108 is refused.
  if (path.size() >= sizeof addr.sun_path) {
    return Status::Invalid(path + ": the path is too long for a Unix socket");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Status::IoError(path + ": " + std::strerror(errno));
  // The limit holds for each wait, not the whole exchange: a host that keeps sending progress
  // lines may take much longer in all.
  const timeval tv{kAnswerSeconds, 0};
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // No socket file, or a file nobody listens on. Only these become NotFound, which tell_host
    // counts as success, so another failure must not be folded in here.
    if (errno == ENOENT || errno == ECONNREFUSED) {
      return Status::NotFound("no host is running on " + dir.string());
    }
    return Status::IoError(path + ": " + std::strerror(errno));
  }
  // A host that refuses us answers without reading: its answer counts, not a failed send.
  for (std::size_t sent = 0; sent < line.size();) {
    // One send may take only part of the line, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE that would end the tool.
    const ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  server::AnswerReader reader(progress);
  std::size_t got = 0;
  char buf[4096];
  while (got < kMaxAnswer) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A host that closes with our bytes unread can reset the connection after its answer; once
      // something has arrived, finish decides whether it is complete.
      if (got > 0 && errno == ECONNRESET) break;
      return Status::IoError(path + ": " +
                             (errno == EAGAIN ? std::string("the host did not answer in time")
                                              : std::string(std::strerror(errno))));
    }
    if (n == 0) break;
    reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    got += static_cast<std::size_t>(n);
  }
  return reader.finish(answer);
}

// Two passes: the first splits the cells and finds each column's widest, the second pads.
// "a\tbb\nccc\td\n" gives widths 3 and 2, so "a" gets 3 - 1 + 2 = 4 spaces.
std::string as_table(std::string_view rows) {
  std::vector<std::vector<std::string_view>> cells;
  std::vector<std::size_t> widths;
  while (!rows.empty()) {
    const std::size_t nl = rows.find('\n');
    std::string_view row = rows.substr(0, nl);
    rows = nl == std::string_view::npos ? std::string_view() : rows.substr(nl + 1);
    auto& r = cells.emplace_back();
    while (true) {
      const std::size_t tab = row.find('\t');
      r.push_back(row.substr(0, tab));
      if (r.size() > widths.size()) widths.push_back(0);
      widths[r.size() - 1] = std::max(widths[r.size() - 1], r.back().size());
      if (tab == std::string_view::npos) break;
      row = row.substr(tab + 1);
    }
  }
  std::string out;
  for (const auto& r : cells) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // A row's last cell gets no padding, so lines carry no trailing spaces.
      if (i + 1 < r.size()) line += std::string(widths[i] - r[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

int live_command(const std::filesystem::path& dir, const server::Request& request, bool table,
                 std::ostream& out, std::ostream& err) {
  server::Answer answer;
  Status s = ask_host(dir, request, &answer);
  if (!s.ok()) {
    err << "qorzl: " << s.message() << "\n";
    return s.code() == Status::Code::not_found ? kNoHost : 1;
  }
  if (!answer.ok) {
    err << "qorzl: " << answer.text;
    return 1;
  }
  out << (table ? as_table(answer.text) : answer.text);
  return 0;
}

Status tell_host(const std::filesystem::path& dir, const server::Request& request) {
  server::Answer answer;
  Status s = ask_host(dir, request, &answer);
  if (s.code() == Status::Code::not_found) return Status::Ok();
  if (!s.ok()) return s;
  if (!answer.ok) return Status::Invalid("the running host refused the change: " + answer.text);
  return Status::Ok();
}

}  // namespace qorzl::tools
