// What the load reads of processes and sets on them: core lists, affinity, CPU time and the
// floor's echo server as a child process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qorzl::load {

// "0-1,4" -> {0, 1, 4}; empty on a malformed list.
std::vector<int> parse_cores(const std::string& list);
std::string cores_text(const std::vector<int>& cores);  // {0, 1, 4} -> "0-1,4"

// Pins every thread of process pid (0: this one) to cores; false when one could not be.
bool pin_process(pid_t pid, const std::vector<int>& cores);

// Time the process ran, user plus system, in µs (utime + stime of /proc/PID/stat); -1 when
// it cannot be read.
double cpu_us(pid_t pid);

// The floor's echo server, started on a loopback port it chose; killed when destroyed.
class EchoServer {
 public:
  explicit EchoServer(const std::string& binary);  // throws std::runtime_error when it fails
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qorzl::load
