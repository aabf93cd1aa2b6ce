// The directory itself under any sequence of events: the bytes are read as a script of lines
// typed by several users with their keys, status events, hang-ups and new arrivals, played
// through the in-process host; after every call the invariant checker must find nothing.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/invariants.h"
#include "tests/kit/driver.h"

namespace qorzl::fuzz {
namespace {

// What users type: every command and answer of the dialogues, names that differ by case,
// space and accent, names at and past the field sizes, and text that looks like formats.
const std::array<std::string_view, 48> kWords = {
    "", "l", "s", "a", "e", "d", "v", "?", "x", "X", "yes", "no", "y", "n", "1", "2", "3", "4",
    "5", "R", "D", "0", "65537", "99999999999", "Plumbers", "plumbers", "PLUMBERS ", "Secret",
    "  Plum   bers ", "\xc3\x89lectriciens", "e\xcc\x81lectriciens", "A", "Ab", "A_",
    "Joe's Pipes", "joe's  pipes", "Drain Masters", "DIRECTORY", "DIROP", "SYSOP", "*",
    "%s%d%n%ld", "|14x\x1b[2J\\e", "\xff\xfe\xc3", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde\xc3\xa9", "555-0100", "s Plumbers l"};

const std::array<std::string_view, 4> kKeys = {"DIRECTORY", "DIROP", "SYSOP", "SECRET"};

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  unsigned byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string_view bytes(std::size_t n) {
    n = std::min(n, size_ - at_);
    std::string_view s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class Play {
 public:
  Play() : dir_(options()) {
    dir_.put_category("Plumbers", "DIRECTORY", "DIRECTORY", "DIROP", "Pat", 1);
    dir_.put_category("Secret", "SECRET", "SECRET", "SYSOP", "Sam", 0);
    dir_.put_entry("Plumbers", "Joe's Pipes", "555-0100", "24 hours");
    dir_.put_entry("Plumbers", "Drain Masters", "555-0101", "");
    dir_.put_lines("Plumbers", "Joe's Pipes", "Main St 1", "", "", "");
    dir_.put_entry("Secret", "Hidden", "555-0199", "");
    arrive({"SYSOP"});
    arrive({"DIRECTORY", "DIROP"});
    arrive({"DIRECTORY"});
  }

  void run(Script& s) {
    while (s.more()) {
      const unsigned op = s.byte();
      test::Person& p = *people_[(op >> 3) % people_.size()];
      switch (op & 7) {
        case 0: case 1: case 2:
          if (typing(p)) p.queue(kWords[s.byte() % kWords.size()]);
          break;
        case 3:  // a line of any bytes, up to twice the length the host keeps
          if (typing(p)) p.queue(s.bytes(s.byte() * 2));
          break;
        case 4:
          for (unsigned n = 1 + (op >> 6); n > 0 && dir_.cycle(); --n) check("a cycle");
          break;
        case 5:
          settle();
          break;
        case 6:
          if (typing(p)) {
            p.hang_up();
            check("a hang-up");
          }
          if (people_.size() < 8) {
            std::vector<std::string> keys;
            const unsigned mask = s.byte();
            for (std::size_t k = 0; k < kKeys.size(); ++k) {
              if (mask & (1u << k)) keys.emplace_back(kKeys[k]);
            }
            arrive(std::move(keys));
          }
          break;
        case 7:  // a host's status event, a stray 240 among them
          dir_.host().deliver_status(p.usrnum(), s.byte() & 1 ? 240 : static_cast<int>(s.byte()));
          check("a status event");
          break;
      }
    }
    settle();
    // Every walk has run to its end: no entry may be left without its category now.
    for (test::Person* p : people_) FUZZ_CHECK(p->queued() == 0, p->name());
  }

 private:
  static test::DirectoryOptions options() {
    test::DirectoryOptions o;
    o.files.durability = btv::Durability::normal;
    return o;
  }

  bool typing(test::Person& p) { return p.in_module() && !dir_.host().hung_up(p.usrnum()); }

  void arrive(std::vector<std::string> keys) {
    test::Person& p = dir_.user("User" + std::to_string(people_.size()), std::move(keys));
    people_.push_back(&p);
    mark_reserved(p);
    p.enter();
    check("an arrival");
  }

  // Delivers everything queued, lines and walks, one call at a time.
  void settle() {
    while (dir_.cycle()) check("a cycle");
  }

  void check(const char* after) {
    const std::vector<std::string> broken = broken_rules(dir_, people_);
    if (broken.empty()) return;
    std::string d = std::string("after ") + after + ":";
    for (const std::string& b : broken) d += "\n  " + b;
    fail("the directory's rules hold", d);
  }

  test::Directory dir_;
  std::vector<test::Person*> people_;
};

}  // namespace
}  // namespace qorzl::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorzl::fuzz::Script script(data, size);
  qorzl::fuzz::Play play;
  play.run(script);
  return 0;
}
