// The load sessions' script and the directory it browses (see script.h).
#include "bench/load/script.h"

#include <cstdio>

#include "tests/net/harness.h"

namespace qorzl::load {
namespace {

std::string category(int i) { return "Category " + std::to_string(i + 1); }

// Numbers start at 1 and are padded to two digits: entry(0) is "Entry 01", entry(11) is "Entry
// 12".
std::string entry(int i) {
  char b[24];
  std::snprintf(b, sizeof b, "Entry %02d", i + 1);
  return b;
}

// Top prompt 10 (a user without SYSOP), the category prompt of a moderator 42.
constexpr int kTop = 10, kCategoryPrompt = 42;

}  // namespace

void fill(nettest::Fixture& f, const Mix& mix) {
  for (int c = 0; c < mix.categories; ++c) {
    f.category(category(c), "DIRECTORY", "DIRECTORY", kModeratorKey);
    for (int e = 0; e < mix.entries; ++e) {
      // The number stays distinct while a category has at most 100 entries: c = 2, e = 3 gives
      // 555-1203.
      f.entry(category(c), entry(e), "555-" + std::to_string(1000 + c * 100 + e),
              "open weekdays, ask for the manager");
    }
  }
  // Kept apart from the numbered categories, so the script's adds do not lengthen the listings its
  // browsing cycles time.
  f.category("Scratch", "DIRECTORY", "DIRECTORY", kModeratorKey);
}

std::vector<Step> script(const Mix& mix, std::string_view tag, int session, long repetition) {
  std::vector<Step> s;
  if (mix.menu_only) return {{"?", kTop, Kind::menu}};
  // Without adds a repetition is still one browsing cycle, never an empty script.
  const int cycles = mix.add_every > 0 ? mix.add_every : 1;
  for (int i = 0; i < cycles; ++i) {
    // Each repetition goes on where the last one stopped: session 3 with 4 cycles and 8 categories
    // starts repetition 0 at c = 3 and repetition 1 at c = 7. Both counts in the mix must be above
    // zero, as they divide here.
    const int c = static_cast<int>((session + repetition * cycles + i) % mix.categories);
    const int e = static_cast<int>((session + i) % mix.entries);
    s.push_back({"?", kTop, Kind::menu});
    s.push_back({"l", kTop, Kind::list});
    s.push_back({"s", 39, Kind::menu});
    s.push_back({category(c), kCategoryPrompt, Kind::menu});
    s.push_back({"l", kCategoryPrompt, Kind::list});
    s.push_back({"s", 84, Kind::search});
    s.push_back({"Entry 1", kCategoryPrompt, Kind::search});
    s.push_back({"v", 87, Kind::view});
    s.push_back({entry(e), kCategoryPrompt, Kind::view});
    s.push_back({"x", kTop, Kind::menu});
  }
  if (mix.add_every > 0) {
    s.push_back({"s", 39, Kind::add});
    s.push_back({"Scratch", kCategoryPrompt, Kind::add});
    s.push_back({"a", 52, Kind::add});
    // The hyphen keeps session 1, repetition 12 ("1-12") apart from session 11, repetition 2
    // ("11-2").
    s.push_back({"Added " + std::string(tag) + std::to_string(session) + "-" +
                     std::to_string(repetition),
                 53, Kind::add});
    s.push_back({"555-0199", 54, Kind::add});
    s.push_back({"left by the load", 55, Kind::add});
    s.push_back({"yes", 57, Kind::add});
    s.push_back({"no", kCategoryPrompt, Kind::add});
    s.push_back({"x", kTop, Kind::add});
  }
  return s;
}

std::vector<Step> floor_script(const std::vector<Step>& real, const std::vector<std::size_t>& sizes) {
  std::vector<Step> s;
  for (std::size_t i = 0; i < real.size(); ++i) {
    // A place without a measured size asks for 1024 bytes; the kind is carried over, so floor
    // times group like the real ones.
    s.push_back({std::to_string(i < sizes.size() ? sizes[i] : 1024), 0, real[i].kind});
  }
  return s;
}

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::menu: return "menu";
    case Kind::list: return "list";
    case Kind::search: return "search";
    case Kind::view: return "view";
    case Kind::add: return "add";
  }
  return "?";
}

}  // namespace qorzl::load
