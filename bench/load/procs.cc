// Cores, affinity, CPU time and the echo server's process (see procs.h).
#include "bench/load/procs.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

// Turns core lists into affinity masks and back, reads CPU time from /proc, and runs a child
// process whose port it learns from the child's first line of output. parse_cores gives the vector
// that pin_process applies, and cores_text prints such a vector. An EchoServer is ready once
// constructed, and its pid can be passed to pin_process or cpu_us until the destructor stops and
// reaps the child.
extern char** environ;

namespace qorzl::load {

std::vector<int> parse_cores(const std::string& list) {
  std::vector<int> cores;
  static const std::regex part(R"((\d+)(?:-(\d+))?)");
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    std::smatch m;
    // The whole item has to match, so one bad item such as "1-" or " 2" rejects the entire list.
    if (!std::regex_match(item, m, part)) return {};
    const int a = std::stoi(m[1]), b = m[2].matched ? std::stoi(m[2]) : a;
    // Below CPU_SETSIZE a core number is a valid index into the cpu_set_t that pin_process fills.
    if (b < a || b >= CPU_SETSIZE) return {};
    for (int c = a; c <= b; ++c) cores.push_back(c);
  }
  return cores;
}

std::string cores_text(const std::vector<int>& cores) {
  std::string out;
  for (std::size_t i = 0; i < cores.size();) {
    // The order is kept and only ascending neighbours join: {2, 3, 1} gives "2-3,1".
    std::size_t j = i;
    while (j + 1 < cores.size() && cores[j + 1] == cores[j] + 1) ++j;
    out += (out.empty() ? "" : ",") + std::to_string(cores[i]);
    if (j > i) out += "-" + std::to_string(cores[j]);
    i = j + 1;
  }
  return out;
}

bool pin_process(pid_t pid, const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  // Linux keeps affinity per thread, so setting it on the pid alone would move just the main
  // thread.
  const std::string tasks = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
  bool ok = true;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    // A failure is remembered but the loop goes on to the other threads. An empty core list fails
    // here, as the kernel refuses an empty mask.
    ok &= sched_setaffinity(std::stoi(t.path().filename().string()), sizeof set, &set) == 0;
  }
  // If the directory can't be opened the loop body never runs and ok stays true; ec catches that.
  return ok && !ec;
}

double cpu_us(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or ')', so the last one ends
  // it.
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 2));
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  std::string skip;
  for (int f = 3; f < 14; ++f) fields >> skip;
  double utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  // Converts clock ticks: at 100 a second, 30 + 20 ticks are 500,000 µs.
  return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

EchoServer::EchoServer(const std::string& binary) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child, while the copy made on descriptor 1 stays
  // open.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string bin = binary;
  char* argv[] = {bin.data(), nullptr};
  const int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end still open, a child that exits without a newline would leave the
  // read below waiting forever.
  close(out[1]);
  std::string line;
  char c = 0;
  while (rc == 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  static const std::regex listening(R"(listening on telnet 127\.0\.0\.1:(\d+))");
  std::smatch m;
  if (rc != 0 || !std::regex_search(line, m, listening)) {
    // A constructor that throws gets no destructor call, so the running child is ended and reaped
    // here.
    if (rc == 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    throw std::runtime_error("the echo server " + binary + " did not start: " + line);
  }
  port_ = std::stoi(m[1]);
}

EchoServer::~EchoServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

}  // namespace qorzl::load
