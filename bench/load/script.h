// What each load session types: a repeating mix of menu commands, listings, searches, views
// and adds, each line with the message whose marker ends its answer (the next prompt), and
// the directory that mix expects, written into the data files before the server starts.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qorzl::nettest {
class Fixture;
}

namespace qorzl::load {

enum class Kind { menu, list, search, view, add };

struct Step {
  std::string line;  // typed, without its end
  int prompt = 0;    // the message whose marker ends the answer
  Kind kind = Kind::menu;
};

struct Mix {
  int categories = 8;         // each of `entries` entries: a listing is a screen of ~1 KiB
  int entries = 12;
  int add_every = 4;          // one add after every this many browsing cycles; 0: no adds
  bool menu_only = false;     // the script is "?" at the top prompt, over and over
};

// What the load's accounts hold besides the directory's key: moderators of every category
// (so they may add), not operators (their top prompt is message 10).
inline constexpr const char* kModeratorKey = "LOADMOD";

// Categories "Category 1".. with entries "Entry 01".., and "Scratch", where adds go: written
// through f (a directory's files or its tables on PostgreSQL).
void fill(nettest::Fixture& f, const Mix& mix);

// One repetition of a session's script: add_every browsing cycles (the top menu, the category
// list, a category's menu, listing, a search, a view, back to the top), then one add into
// Scratch under a title unique to tag, session and repetition. Every repetition has the same
// length and the same kinds at the same places; it starts and ends at the top prompt. With
// menu_only it is the top menu alone.
std::vector<Step> script(const Mix& mix, std::string_view tag, int session, long repetition);

// The same steps for the floor: each line asks the echo server for a screen of sizes[i]
// bytes (the real answer's size at that place), ended by the floor's marker.
std::vector<Step> floor_script(const std::vector<Step>& real, const std::vector<std::size_t>& sizes);

const char* kind_name(Kind k);

}  // namespace qorzl::load
