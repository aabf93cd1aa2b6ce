// End-to-end test harness: a real `qorzl serve` on a fresh `qorzl init` directory, listening
// on a loopback port the kernel chose, and a small telnet client that negotiates like a
// terminal and waits for expected output with a generous timeout (never for a fixed time).
//
// The directory's message source is rewritten so that every message text begins with
// "@N@" (N its number): tests check which messages were shown by number, not by wording.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/host_texts.h"
#include "host/preferences.h"

namespace qorzl::nettest {

using namespace std::chrono_literals;
inline constexpr std::chrono::seconds kWait = 60s;  // generous: CI runs on two busy cores

// The marker of message n as it appears in the output: "@n@".
std::string msg(int n);
// A text of the host's own, as the built-in catalogue gives it to a terminal without colour.
using host::HostText;
std::string text(HostText t);
// How often needle occurs in text.
int count(std::string_view text, std::string_view needle);
// i in decimal with leading zeros to `digits` digits: titles that sort as they count.
std::string padded(int i, int digits = 5);

// For either client (telnet's Client, ssh's SshClient): types line and waits for message n.
template <class C>
std::string say(C& c, std::string_view line, int n) {
  c.send_line(line);
  return c.expect(msg(n));
}

// At a moderator's category prompt: adds an entry through the dialogue, declines the offer of
// more lines, and waits for the category prompt again. Returns what the confirmation showed.
template <class C>
std::string add_entry(C& c, std::string_view title, std::string_view phone,
                      std::string_view note) {
  say(c, "a", 52);
  say(c, title, 53);
  say(c, phone, 54);
  say(c, note, 55);
  std::string confirmed = say(c, "yes", 57);
  say(c, "no", 42);
  return confirmed;
}

// From a category prompt: back to the top menu, "x" to leave, the goodbye, and the server's
// close. Returns whether the server closed the connection.
template <class C>
bool leave(C& c) {
  say(c, "x", 11);
  c.send_line("x");
  c.expect(text(HostText::goodbye));
  bool closed = false;
  c.until_closed(kWait, &closed);
  return closed;
}

// From an operator's top menu: deletes the category, answers "yes" and closes his side at
// once. Returns what came before the server closed; *closed tells whether it did.
template <class C>
std::string delete_and_hang_up(C& c, std::string_view category, bool* closed) {
  say(c, "d", 27);
  say(c, category, 29);
  c.send_line("yes");
  c.shutdown_write();
  return c.until_closed(kWait, closed);
}

// At sign-up's password prompt: the password twice, then the account made and the plain top
// prompt (message 10) of a new user.
template <class C>
void finish_sign_up(C& c, std::string_view password) {
  c.expect(text(HostText::new_password));
  c.send_line(password);
  c.expect(text(HostText::new_again));
  c.send_line(password);
  c.expect(text(HostText::account_made));
  c.expect(msg(10));
}

// What a test sets up in the data directory before the server starts.
struct Setup {
  std::map<std::string, std::string> config;  // qorzl.conf setting name -> TOML value
  int minute_seconds = 0;                     // QORZL_MINUTE_SECONDS; 0: real minutes
  std::function<void(const std::filesystem::path& dir)> before;  // fixtures, accounts
  bool sysop_pages = false;  // the Sysop account's paging (off, so long listings run through)
  // The test reads rss_kib(): under AddressSanitizer the server then runs with its quarantine
  // off, so freed memory is reused as in a plain build and the figures mean the same.
  bool measures_memory = false;
  // A libpq connection string: the directory is made on PostgreSQL, its tables in that
  // database; join: the database holds them already (another Server made them), and the
  // sysop's password is that server's.
  std::string database;
  bool join = false;
};

class Server {
 public:
  explicit Server(Setup setup = {});  // init, set up, start, wait for "listening on"
  ~Server();                          // SIGTERM if still running; removes the directory
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }  // telnet's
  int ssh_port() const { return ssh_port_; }
  int web_port() const { return web_port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string sysop_password() const;

  // Console lines so far, timestamps removed.
  std::vector<std::string> console() const;
  // Waits until at least n console lines contain needle; false on timeout or exit.
  bool wait_console(std::string_view needle, int n = 1, std::chrono::seconds timeout = kWait);
  int console_count(std::string_view needle) const;
  // Resident memory of the server process, KiB (VmRSS of /proc/PID/status).
  long rss_kib() const;
  // Sends SIGTERM and waits for the exit; returns the exit status (-1: killed by a signal).
  int terminate();

 private:
  void read_console();
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  int ssh_port_ = 0;
  int web_port_ = 0;
  bool exited_ = false;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// `qorzl init` on dir and an edit of its files, for Setup::before and tests.
void set_config(const std::filesystem::path& dir, const std::string& name,
                const std::string& value);
// Accounts of the tests page only where a test asks for it.
inline const host::Preferences kUnpaged{.paging = false};

// An account made with `qorzl user add NAME --key K... --password-stdin`, with these
// terminal settings.
void add_user(const std::filesystem::path& dir, const std::string& name,
              const std::vector<std::string>& keys, const std::string& password,
              const host::Preferences& prefs = kUnpaged);

// Runs a program found on PATH with args (args[0] its name), stdin from /dev/null, stdout and
// stderr to the file log_path; returns its exit status (-1: it could not start or was killed),
// what it wrote in *log.
int run_logged(const std::vector<std::string>& args, const std::filesystem::path& log_path,
               std::string* log);

// What a run of the qorzl command gave: its exit status and its output.
struct Ran {
  int rc = -1;
  std::string out;  // stdout and stderr together
};

// Runs `qorzl ARGS --dir DIR`, behind prefix when given (a wrapper such as setsid).
Ran qorzl(const std::filesystem::path& dir, std::vector<std::string> args,
          std::vector<std::string> prefix = {});

// Records written straight into the data files (before the server starts, or beside it), or
// into the tables of the database the directory's qorzl.conf names, in one transaction.
class Fixture {
 public:
  explicit Fixture(const std::filesystem::path& dir);
  // The tables of a directory on PostgreSQL (conninfo as qorzl.conf's database), in one
  // transaction.
  explicit Fixture(const std::string& conninfo);
  ~Fixture();  // commits
  // Seen and used with DIRECTORY, changed with DIROP (the keys the shipped settings name).
  void category(const std::string& name, const std::string& see = "DIRECTORY",
                const std::string& use = "DIRECTORY", const std::string& mod = "DIROP",
                int allowad = 1);
  void entry(const std::string& cat, const std::string& title, const std::string& phone,
             const std::string& note);
  void lines(const std::string& cat, const std::string& title, const std::string& l1);

 private:
  struct Files;
  static Status open_tables(const std::string& conninfo, Files& files);
  std::unique_ptr<Files> files_;
};

// A category "Plumbers" with the entries "Joe's Pipes" and "Drain Masters".
void plumbers(const std::filesystem::path& dir);

// What the data files hold (read beside or after the server).
struct Contents {
  std::vector<std::string> categories;
  std::map<std::string, int> entries_per_category;
  std::vector<std::string> titles;  // of every entry, in key order
  std::map<std::string, int> lines_per_category;  // additional-information records
};
Contents read_contents(const std::filesystem::path& dir);

// A TCP socket connected to 127.0.0.1:port (close-on-exec, TCP_NODELAY), with SO_RCVBUF set
// first when receive_buffer > 0; throws std::runtime_error when the connection fails.
int connect_loopback(int port, int receive_buffer = 0);
// Sends all of bytes on the socket fd; fails the test when the connection refuses them.
void send_all(int fd, std::string_view bytes);

struct ClientOptions {
  std::string terminal = "dumb";  // sent for TTYPE; "" refuses TTYPE
  std::uint16_t width = 80;
  std::uint16_t height = 24;
  bool naws = true;  // reports the size; without, the screen is still this size
  bool agree_echo = true;  // answers WILL ECHO with DO ECHO
  int receive_buffer = 0;  // SO_RCVBUF before connecting; 0: the default
  // How the client's screen answers a cursor position request (ESC [ 6 n): not at all, or as
  // a screen that draws UTF-8 (a character a column) or CP437 (a byte a column).
  enum class Screen { silent, utf8, cp437 } screen = Screen::silent;
};

// What a client read of its connection, and the waits for text in it that every client of the
// tests shares (telnet's Client, the websocket's WsClient). A subclass reads its protocol in
// read_more and types in send_line.
class LineClient {
 public:
  virtual ~LineClient();  // closes the connection

  // The bytes on the socket as they are, past the protocol's framing.
  void send_wire(std::string_view bytes);
  // Sends as much of bytes as the server takes, in pieces of 16 KiB, reading what comes
  // meanwhile: as data, each piece in the protocol's message (data_wire), or with as_data false
  // on the socket as they are. Stops when all is sent, the server closed, or after timeout;
  // returns the bytes of the pieces that went out whole. Never fails the test.
  std::size_t flood(std::string_view bytes, std::chrono::seconds timeout = kWait,
                    bool as_data = true);

  // Sends a typed line and its end as the client's terminal does.
  virtual void send_line(std::string_view line) = 0;
  // Tells the server the window's new size as the client's protocol does.
  virtual void resize(std::uint16_t width, std::uint16_t height) = 0;
  // Reads until needle appears after the last match; returns the text from the last match
  // to the end of this one. Fails the test (and returns what came) on timeout or close.
  std::string expect(std::string_view needle, std::chrono::seconds timeout = kWait);
  // As expect, for whichever of the needles comes first; returns its index (needles.size()
  // on timeout or close, having failed the test), the text up to its end in *got.
  std::size_t expect_first(const std::vector<std::string_view>& needles, std::string* got,
                           std::chrono::seconds timeout = kWait);
  // Reads until the server closes; returns the rest. False in *closed on timeout.
  std::string until_closed(std::chrono::seconds timeout = kWait, bool* closed = nullptr);
  // Reads what is there now without waiting, or waits up to `wait` for the first bytes.
  void poll(std::chrono::milliseconds wait);
  const std::string& text() const { return data_; }  // all data bytes so far
  std::size_t cursor() const { return cursor_; }
  bool closed() const { return closed_; }
  // Forgets what was read so far (text() empty, cursor 0): a client that runs for long keeps
  // its memory bounded.
  void clear_text() {
    data_.clear();
    cursor_ = 0;
  }
  // The connection's socket, for a caller that waits on many clients at once; -1 once closed.
  int fd() const { return fd_; }

  // Name, password, and the directory's first prompt (message 10 or 11).
  void login(std::string_view name, std::string_view password);

 protected:
  // Waits up to `wait` for bytes from the server and adds their data to data_; false when
  // none came, or the connection closed (closed_ then true).
  virtual bool read_more(std::chrono::milliseconds wait) = 0;
  // The bytes on the wire as the protocol carries them as data.
  virtual std::string data_wire(std::string_view bytes) = 0;

  int fd_ = -1;  // the connection; -1 once closed
  // While a flood is on the wire it is one unbroken stream: what the client answers by itself
  // meanwhile waits in held_ and follows it.
  bool flooding_ = false;
  std::string held_;
  std::string data_;
  std::size_t cursor_ = 0;
  bool closed_ = false;
};

class Client final : public LineClient {
 public:
  explicit Client(int port, ClientOptions options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send_raw(std::string_view bytes) { send_wire(bytes); }
  void send_line(std::string_view line) override { send_raw(std::string(line) + "\r\n"); }
  void shutdown_write();
  void resize(std::uint16_t width, std::uint16_t height) override;

 private:
  bool read_more(std::chrono::milliseconds wait) override;
  std::string data_wire(std::string_view bytes) override { return std::string(bytes); }
  void decode(const unsigned char* p, std::size_t n);
  // What the terminal answers by itself (negotiation, its type, a cursor report): a server
  // that has just reset the connection is no fault here, the next read sees it closed.
  void reply(std::string_view bytes);
  void answer(unsigned char verb, unsigned char opt);
  void subnegotiation();
  void draw(unsigned char c);  // the screen's cursor, for position reports

  ClientOptions options_;
  int state_ = 0;  // telnet decoder state
  unsigned char verb_ = 0;
  std::string sb_;
  std::vector<std::pair<unsigned char, unsigned char>> answered_;
  int column_ = 0;      // 0-based
  int row_ = 0;         // 0-based
  int saved_row_ = 0, saved_column_ = 0;
  int escape_ = 0;      // 0 none, 1 after ESC, 2 in a control sequence
  std::string params_;  // of the control sequence being read
};

}  // namespace qorzl::nettest
