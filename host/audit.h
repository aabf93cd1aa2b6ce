// The audit trail: what each call into the module changed, as one console line naming the
// user and the categories and entries by name, taken from the writes the keyed files made.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qorzl::host {

// Collects the writes of one call at a time and tells what they came to. The removal of a
// deleted category's entries, one per status cycle, is told once, when the walk ends.
class Audit {
 public:
  // A call into the module begins: its writes are heard until ended().
  void begin();
  // A write the call made (as btv::Options::written tells it), to the data file of this name
  // ("qorzlcat.dat", "qorzlrec.dat", "qorzladd.dat"). Ignored outside a call (a tool writing
  // into the host's files is not a user's change) and for other files.
  void wrote(std::string_view file, std::string_view op, std::string_view rec);
  // The call's writes were undone: they are forgotten, and nothing is told of them.
  void undone();
  // The call for user unum, named who, has ended and its writes stand. cycle: it was a status
  // cycle; walking: a status event is queued for the user now. Returns the lines to write, in
  // order; none when nothing changed. Names are escaped as every console text is.
  std::vector<std::string> ended(int unum, std::string_view who, bool cycle, bool walking);
  // Lines for the removal walks that have not ended (at shutdown), with what they removed.
  std::vector<std::string> cut_short();

 private:
  enum class Kind { category, entry, lines };
  enum class Op { insert, update, erase };
  struct Write {
    Kind kind = Kind::category;
    Op op = Op::insert;
    std::string rec;
  };
  struct Walk {
    std::string who;
    std::string category;
    int entries = 0;
    int lines = 0;
  };
  bool hearing_ = false;  // between begin() and ended()
  std::vector<Write> writes_;
  std::map<int, Walk> walks_;  // by user number
};

}  // namespace qorzl::host
