// The hasher's child processes (see hash_processes.h). A request and its answer are one
// message each on a SOCK_SEQPACKET pair, so neither is ever read in part.
#include "host/hash_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace qorzl::host {

namespace {

enum Op : std::uint8_t { kHash = 1, kVerify = 2 };

// Far above any password a transport takes; a longer one is hashed in the worker's thread.
constexpr std::size_t kMessage = 16384;

// Request: op, opslimit, memlimit (8 bytes each), the stored hash's length (4), the stored
// hash, then the password. Answer: one byte (hash: ok; verify: good), then the hash made, the
// renewed hash, or the failure's message.
struct Wire {
  std::string bytes;
  ~Wire() { wipe(bytes); }
  void put(const void* p, std::size_t n) { bytes.append(static_cast<const char*>(p), n); }
};

bool take(std::string_view& in, void* out, std::size_t n) {
  if (in.size() < n) return false;
  std::memcpy(out, in.data(), n);
  in.remove_prefix(n);
  return true;
}

int threads_of_this_process() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// The child's whole life: answer requests until the socket closes.
[[noreturn]] void serve(int fd, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);  // the parent died before the line above
  prctl(PR_SET_NAME, "qorzl-hasher");
  // Nothing of the host's but the socket and the standard streams (for sanitizer reports).
  if (fd != 3) {
    dup2(fd, 3);
    fd = 3;
  }
  close_range(4, ~0U, 0);
  dummy_hash();  // before the first unknown name, so its check takes no longer than another
  static char buf[kMessage];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);
    std::string_view in(buf, static_cast<std::size_t>(n));
    std::uint8_t op = 0;
    HashParams params;
    std::uint32_t stored_size = 0;
    bool ok = take(in, &op, 1) && take(in, &params.opslimit, 8) && take(in, &params.memlimit, 8) &&
              take(in, &stored_size, 4) && in.size() >= stored_size;
    Wire answer;
    if (!ok || (op != kHash && op != kVerify)) _exit(2);  // not our parent's request
    const std::string_view stored = in.substr(0, stored_size);
    const std::string_view password = in.substr(stored_size);
    if (op == kHash) {
      std::string hash;
      Status s = hash_password(password, params, &hash);
      const std::uint8_t good = s.ok() ? 1 : 0;
      answer.put(&good, 1);
      answer.bytes += s.ok() ? hash : s.message();
    } else {
      Verification v = verify_password(stored, password, params);
      const std::uint8_t good = v.good ? 1 : 0;
      answer.put(&good, 1);
      answer.bytes += v.renewed;
    }
    sodium_memzero(buf, static_cast<std::size_t>(n));
    if (send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL) < 0) _exit(0);
  }
}

}  // namespace

class HashProcesses::Child final : public HashEngine {
 public:
  Child(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  ~Child() override {
    if (fd_ >= 0) close(fd_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  Status hash(std::string_view password, const HashParams& params, std::string* out) override {
    std::string answer;
    if (!ask(kHash, {}, password, params, &answer)) {
      return in_thread_engine().hash(password, params, out);
    }
    if (answer[0] != 1) return Status::IoError(answer.substr(1));
    *out = answer.substr(1);
    return Status::Ok();
  }

  Verification verify(std::string_view stored, std::string_view password,
                      const HashParams& params) override {
    std::string answer;
    if (!ask(kVerify, stored, password, params, &answer)) {
      return in_thread_engine().verify(stored, password, params);
    }
    Verification v;
    v.good = answer[0] == 1;
    if (v.good) v.renewed = answer.substr(1);
    wipe(answer);
    return v;
  }

 private:
  // One request and its answer (never empty); false when the child cannot answer, from which
  // on it is asked no more.
  bool ask(Op op, std::string_view stored, std::string_view password, const HashParams& params,
           std::string* answer) {
    if (fd_ < 0) return false;
    Wire request;
    const std::uint32_t stored_size = static_cast<std::uint32_t>(stored.size());
    request.put(&op, 1);
    request.put(&params.opslimit, 8);
    request.put(&params.memlimit, 8);
    request.put(&stored_size, 4);
    request.bytes += stored;
    request.bytes += password;
    if (request.bytes.size() > kMessage) return false;  // this one only: the child is fine
    bool answered = send(fd_, request.bytes.data(), request.bytes.size(), MSG_NOSIGNAL) >= 0;
    if (answered) {
      answer->resize(kMessage);
      ssize_t n;
      do {
        n = recv(fd_, answer->data(), answer->size(), 0);
      } while (n < 0 && errno == EINTR);
      answered = n > 0;
      answer->resize(answered ? static_cast<std::size_t>(n) : 0);
    }
    if (!answered) {
      close(fd_);
      fd_ = -1;
      dummy_hash();  // made here now, before the unknown names this thread checks from now on
    }
    return answered;
  }

  pid_t pid_;
  int fd_;
};

Status HashProcesses::start(int n, std::unique_ptr<HashProcesses>* out) {
  if (threads_of_this_process() != 1) {
    return Status::Busy("hasher processes: this process runs more than one thread");
  }
  std::unique_ptr<HashProcesses> made(new HashProcesses());
  const pid_t parent = getpid();
  for (int i = 0; i < std::max(n, 1); ++i) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      return Status::IoError(std::string("hasher processes: socketpair: ") + std::strerror(errno));
    }
    const pid_t pid = fork();
    if (pid < 0) {
      const int e = errno;
      close(pair[0]);
      close(pair[1]);
      return Status::IoError(std::string("hasher processes: fork: ") + std::strerror(e));
    }
    if (pid == 0) {
      close(pair[0]);
      serve(pair[1], parent);
    }
    close(pair[1]);
    made->children_.push_back(std::make_unique<Child>(pid, pair[0]));
  }
  *out = std::move(made);
  return Status::Ok();
}

HashProcesses::~HashProcesses() = default;

HashEngine& HashProcesses::engine(int i) { return *children_.at(static_cast<std::size_t>(i)); }

pid_t HashProcesses::pid(int i) const { return children_.at(static_cast<std::size_t>(i))->pid(); }

}  // namespace qorzl::host
