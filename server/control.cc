// The control socket: accept, the peer's uid, one line in, one answer out, close.
#include "server/control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/console.h"

namespace qorzl::server {

namespace {
// Serves one request per connection, driven by reactor callbacks on one thread. on_accept() checks
// the peer's uid, then files the connection in conns_ under its reactor token and starts a timer.
// on_io() collects bytes up to a newline and runs the handler in place; answer() stops reading and
// sends what the socket takes, and later events flush the rest. drop() takes a connection out of
// the reactor and the map once it is answered, failed or timed out.
constexpr Duration kRequestBound = std::chrono::seconds(10);  // to send the request line
// A burst of connections holds the reactor's thread for at most this many accepts per event.
constexpr int kAcceptsPerEvent = 16;
}  // namespace

ControlServer::ControlServer(Reactor& reactor, Handler handler)
    : reactor_(reactor), handler_(std::move(handler)) {}

ControlServer::~ControlServer() {
  // The reactor's callbacks capture this, so they must be withdrawn before the members go away.
  for (auto& [token, c] : conns_) {
    reactor_.remove(token);
    if (c->timer) reactor_.cancel_timer(c->timer);
  }
  if (listen_fd_) {
    reactor_.remove(listen_token_);
    struct stat st {};
    // The path is checked again, so that a regular file put there in the meantime is not deleted.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
  }
}

Status ControlServer::listen(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = path.string();
  // The terminating zero must fit too, so a name exactly as long as sun_path is already refused.
  if (name.size() >= sizeof addr.sun_path) {
    return Status::Invalid(name + ": the path is too long for a Unix socket");
  }
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Status::IoError(name + ": " + std::strerror(errno));
  // The directory lock is already ours, so a socket file here is a crashed host's.
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Status::Exists(name + ": exists and is not a socket");
    ::unlink(name.c_str());
  }
  // Until the chmod the umask's mode holds, which lets no one else write (connect) either;
  // the uid check below is what refuses them in any case.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Status::IoError(name + ": " + std::strerror(errno));
  }
  if (::chmod(name.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
    // Saved first, because unlink may overwrite errno before the message is built.
    const int e = errno;
    ::unlink(name.c_str());
    return Status::IoError(name + ": " + std::strerror(e));
  }
  Status s = reactor_.watch(fd.get(), [this](Token, IoEvents) { on_accept(); }, listen_token_);
  if (!s.ok()) {
    ::unlink(name.c_str());
    return s;
  }
  // Set only after every step has succeeded: the destructor takes a valid listen_fd_ to mean that
  // the file at path_ is its own to remove.
  listen_fd_ = std::move(fd);
  path_ = path;
  return Status::Ok();
}

void ControlServer::on_accept() {
  for (int i = 0; i < kAcceptsPerEvent; ++i) {
    UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::geteuid()) {
      console_line("control: refused a command from uid " + std::to_string(cred.uid) +
                   " (only the host's own user may send them)");
      const std::string no =
          encode_answer(Answer::Refused("only the user the host runs as may send commands"));
      (void)::send(fd.get(), no.data(), no.size(), MSG_NOSIGNAL);
      // What the peer sent is read first: closing on unread bytes would reset its side.
      ::shutdown(fd.get(), SHUT_WR);
      char sink[512];
      while (::recv(fd.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
      continue;
    }
    auto c = std::make_unique<Conn>();
    c->fd = std::move(fd);
    Status s = reactor_.watch(c->fd.get(), [this](Token t, IoEvents e) { on_io(t, e); },
                              c->token);
    if (!s.ok()) continue;
    // Copied because c is moved into the map below. The timer captures the token, not the
    // connection, and looks it up again, since the connection may be gone by then.
    const Token token = c->token;
    c->timer = reactor_.add_timer(kRequestBound, [this, token] {
      auto it = conns_.find(token);
      if (it == conns_.end()) return;
      // This timer has just fired; zero keeps drop() from cancelling its id.
      it->second->timer = 0;
      drop(token);
    });
    conns_.emplace(token, std::move(c));
  }
}

void ControlServer::on_io(Token token, IoEvents events) {
  auto it = conns_.find(token);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  if (c.answered) {
    Status s = flush_output(reactor_, c.token, c.fd.get(), c.out);
    if (!s.ok() || c.out.empty()) drop(token);
    return;
  }
  if (!events.readable && !events.hangup) return;
  ReadResult r = read_some(c.fd.get(), c.in, kMaxRequest);
  // The newline is looked for before the read's status, so a peer that sends its line and closes
  // at once still has its request run.
  const std::size_t nl = c.in.find('\n');
  if (nl == std::string::npos) {
    if (c.in.size() >= kMaxRequest) {
      answer(c, Answer::Refused("the request is longer than " + std::to_string(kMaxRequest) +
                                " bytes"));
    } else if (!r.status.ok() || r.closed) {
      drop(token);
    }
    return;
  }
  Request request;
  Status s = decode_request(std::string_view(c.in).substr(0, nl), &request);
  if (!s.ok()) return answer(c, Answer::Refused(s.message()));
  ProgressLines lines;
  const ProgressFn progress = [&c, &lines](int64_t done, int64_t total) {
    std::string line = lines.line(done, total);
    // A line is skipped while an earlier one is still unsent, so c.out holds no more than one
    // progress line however long the work takes.
    if (line.empty() || !c.out.empty()) return;
    c.out.append(line);
    (void)send_some(c.fd.get(), c.out);  // a failure shows again when the answer goes
  };
  // answer() may drop the connection, so nothing after this call may rely on c still being in
  // conns_.
  answer(c, handler_(request, progress));
}

void ControlServer::answer(Conn& c, const Answer& a) {
  c.answered = true;
  // With reading off and answered set, further bytes from the peer cannot start a second request;
  // on_io() only flushes from here on.
  reactor_.want_read(c.token, false);
  c.out.append(encode_answer(a));
  Status s = flush_output(reactor_, c.token, c.fd.get(), c.out);
  if (!s.ok() || c.out.empty()) drop(c.token);
}

// Removed now, closed from the posted queue once the pass's events are done.
void ControlServer::drop(Token token) {
  auto it = conns_.find(token);
  if (it == conns_.end()) return;
  reactor_.remove(token);
  if (it->second->timer) reactor_.cancel_timer(it->second->timer);
  // The posted closure keeps the Conn alive past this call, so a reference to it held by on_io()
  // or answer() further up the stack stays valid. Its descriptor also stays open until then, so a
  // connection accepted in the same pass cannot be given the same number.
  std::shared_ptr<Conn> gone(std::move(it->second));
  conns_.erase(it);
  reactor_.post([gone] {});
}

}  // namespace qorzl::server
