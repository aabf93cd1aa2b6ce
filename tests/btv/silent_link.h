// A TCP front to the test server's Unix socket that a test can make go silent: it keeps every
// connection open but passes no byte either way, as a hung server or a dead network does.
// When it speaks again the connections held meanwhile are cut, so nothing sent into the
// silence reaches the server late; new connections pass as before.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qorzl::btv::testing {

class SilentLink {
 public:
  // conninfo: the test server's, keyword form with host naming the socket's directory.
  explicit SilentLink(const std::string& conninfo) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
    PQfreemem(err);
    std::string host, port = "5432", rest;
    for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
      if (!o->val || !*o->val) continue;
      const std::string k = o->keyword;
      if (k == "host") host = o->val;
      else if (k == "port") port = o->val;
      else if (k == "dbname" || k == "user") rest += " " + k + "=" + o->val;
    }
    PQconninfoFree(opts);
    socket_path_ = host + "/.s.PGSQL." + port;
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(wake_) != 0) {
      return;
    }
    conninfo_ = "host=127.0.0.1 port=" + std::to_string(ntohs(a.sin_port)) + rest;
    thread_ = std::thread([this] { run(); });
  }
  ~SilentLink() {
    stop_ = true;
    poke();
    if (thread_.joinable()) thread_.join();
    for (auto& [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  SilentLink(const SilentLink&) = delete;
  SilentLink& operator=(const SilentLink&) = delete;

  bool ready() const { return thread_.joinable(); }
  const std::string& conninfo() const { return conninfo_; }  // empty unless ready()
  // Returns once the link is as asked: after silence(true) no byte sent passes.
  void silence(bool on) {
    std::unique_lock<std::mutex> lock(mu_);
    silent_ = on;
    if (!on) cut_ = true;
    seen_ = false;
    poke();
    changed_.wait(lock, [this] { return seen_; });
  }

 private:
  void poke() {
    const char c = 0;
    (void)!::write(wake_[1], &c, 1);
  }
  int to_server() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::strncpy(u.sun_path, socket_path_.c_str(), sizeof u.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Moves what one side has to the other; false when either side is done.
  static bool pass(int from, int to) {
    char buf[16384];
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }
  void run() {
    while (!stop_) {
      bool quiet = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (cut_) {
          for (auto& [a, b] : pairs_) {
            ::close(a);
            ::close(b);
          }
          pairs_.clear();
          cut_ = false;
        }
        quiet = silent_;
        seen_ = true;
      }
      changed_.notify_all();
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      if (!quiet) {
        for (auto& [a, b] : pairs_) {
          fds.push_back({a, POLLIN, 0});
          fds.push_back({b, POLLIN, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
      if (fds[0].revents) {
        char c[64];
        (void)!::read(wake_[0], c, sizeof c);
      }
      if (fds[1].revents) {
        const int client = ::accept(listener_, nullptr, nullptr);
        const int server = client >= 0 ? to_server() : -1;
        if (server >= 0) {
          pairs_.emplace_back(client, server);
        } else if (client >= 0) {
          ::close(client);
        }
      }
      if (quiet) continue;
      std::vector<std::pair<int, int>> kept;
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        const auto [a, b] = pairs_[i];
        const short ra = i * 2 + 2 < fds.size() ? fds[i * 2 + 2].revents : 0;
        const short rb = i * 2 + 3 < fds.size() ? fds[i * 2 + 3].revents : 0;
        const bool ok = (!ra || pass(a, b)) && (!rb || pass(b, a));
        if (ok) {
          kept.emplace_back(a, b);
        } else {
          ::close(a);
          ::close(b);
        }
      }
      pairs_ = std::move(kept);
    }
  }

  std::string socket_path_;
  std::string conninfo_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable changed_;
  bool silent_ = false;  // these three under mu_
  bool cut_ = false;
  bool seen_ = true;     // the thread has acted on the last silence()
  std::atomic<bool> stop_{false};
  std::vector<std::pair<int, int>> pairs_;  // (client, server), the thread's own
  std::thread thread_;
};

}  // namespace qorzl::btv::testing
