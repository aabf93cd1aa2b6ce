// A scenario driver for the directory: a fresh data directory with a started host, users with
// keys who enter, type lines and receive status events, and what each of them was shown, as
// (message number, values) and as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "frame/records.h"
#include "frame/vdanfo.h"
#include "host/host.h"

namespace qorzl::test {

// One printed message: its number and values (integers in decimal), or a host notice
// (msgno 0, the notice's text as its one value).
struct Shown {
  int msgno = 0;
  std::vector<std::string> values;
  friend bool operator==(const Shown& a, const Shown& b) {
    return a.msgno == b.msgno && a.values == b.values;
  }
};
void PrintTo(const Shown& s, std::ostream* os);
std::vector<int> numbers(const std::vector<Shown>& shown);

class Directory;

// A user of the directory. Calls are made on the directory's host; each returns *this.
class Person {
 public:
  Person& enter();                     // arrives: substate 0 and one call with an empty line
  Person& type(std::string_view line); // one typed line, handled now (status events stay queued)
  // One typed line queued behind the status events posted before it, as the network front
  // end hands lines on; step(), drain() and Directory::run() deliver it in its turn.
  Person& queue(std::string_view line);
  Person& step();                      // delivers the next queued status event or line, if any
  Person& drain();                     // delivers this user's queue until nothing is left
  Person& hang_up();

  // Printed since the last take() (or since the start), then forgotten.
  std::vector<Shown> take();
  std::vector<int> take_numbers() { return numbers(take()); }
  // Rendered text sent since the last take_text().
  std::string take_text();

  int16_t substate() const;
  vdanfo& area();
  bool in_module() const;  // false once the module handed the user back
  int queued() const;      // status events waiting
  bool line_queued() const;  // a queued line waits
  int defaults() const;    // status events the host's default handling took
  int usrnum() const { return unum_; }
  const std::string& name() const { return name_; }

 private:
  friend class Directory;
  Person(Directory* dir, int unum, std::string name);
  Directory* dir_;
  int unum_;
  std::string name_;
  std::vector<Shown> shown_;
  std::string text_;
};

struct DirectoryOptions {
  btv::Options files;               // durability and the write-fault seam
  std::string display_name = "Phone directory";
  std::string message_source;       // "" uses messages/qorzl.msg
  // A libpq connection string: the data files are made as tables of that (empty) database.
  std::string database;
};

// A data directory made by init in a fresh temporary folder, with a started host.
class Directory {
 public:
  explicit Directory(DirectoryOptions options = {});
  ~Directory();  // stops the host and removes the folder

  // A user holding these keys (names as the account stores them).
  Person& user(const std::string& name, std::vector<std::string> keys);
  // Delivers queued status events round-robin, one at a time, until none is queued;
  // returns how many were delivered.
  int run();
  // Delivers one queued status event of the next user in turn; false when none is queued.
  bool cycle();

  host::Host& host() { return *host_; }
  const std::filesystem::path& path() const { return dir_; }
  void stop();     // stops the host (ZLBYE); the folder stays until destruction
  void restart();  // stops and starts a new host on the same folder (users are forgotten)
  // Console lines written since the start.
  const std::vector<std::string>& console() const { return console_; }

  // Fixtures written straight into the files, outside any dialogue.
  void put_category(const std::string& name, const std::string& see, const std::string& use,
                    const std::string& mod, const std::string& modnam, int allowad);
  void put_entry(const std::string& cat, const std::string& title, const std::string& phone,
                 const std::string& note);
  void put_lines(const std::string& cat, const std::string& title, const std::string& l1,
                 const std::string& l2, const std::string& l3, const std::string& l4);
  // The files' contents in key-0 order.
  std::vector<catnfo> categories();
  std::vector<recnfo> entries();
  std::vector<addnfo> lines();

 private:
  friend class Person;
  void start();
  DirectoryOptions options_;
  std::filesystem::path dir_;
  std::unique_ptr<host::Host> host_;
  std::deque<std::unique_ptr<Person>> people_;
  std::vector<std::string> console_;
};

}  // namespace qorzl::test
