// The directory the entry tests play in: categories side by side in key order (an empty one
// whose name is a prefix of the next, one that allows additional lines, the last one with
// entries, an empty last one), users with and without the modify key, and the way into a
// category's menu.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/kit/driver.h"

namespace qorzl::test {

using Msgs = std::vector<Shown>;

inline Shown m(int msgno, std::vector<std::string> values = {}) {
  return Shown{msgno, std::move(values)};
}

// The category menu as shwmnu2 shows it, for a holder of the modify key or not.
inline Msgs menu(const std::string& cat, const std::string& modnam, bool moder) {
  if (moder) return {m(40, {cat, modnam}), m(43), m(42)};
  return {m(40, {cat, modnam}), m(41)};
}

inline std::string text(const char* field) { return std::string(field); }

class EntryTest : public ::testing::Test {
 protected:
  explicit EntryTest(DirectoryOptions options = {}) : d(std::move(options)) {
    d.put_category("Doc", "DIRECTORY", "DIRECTORY", "EDIT", "Ann", 0);
    d.put_category("Doctors", "DIRECTORY", "DIRECTORY", "EDIT", "Bob", 1);
    d.put_category("Plumbers", "DIRECTORY", "DIRECTORY", "EDIT", "Cy", 0);
    d.put_category("Zoo", "DIRECTORY", "DIRECTORY", "EDIT", "Dee", 1);
    d.put_category("Zzz", "DIRECTORY", "DIRECTORY", "EDIT", "Eve", 1);
    d.put_entry("Doctors", "Adams", "555-1", "gp");
    d.put_entry("Doctors", "Baker", "555-2", "dentist");
    d.put_entry("Doctors", "Carter", "555-3", "");
    d.put_entry("Plumbers", "Pipe One", "555-9", "24h");
    d.put_entry("Zoo", "Lion", "1", "big");
    d.put_entry("Zoo", "Tiger", "2", "bigger");
  }

  // Puts the user in the category menu of cat, selected by name; forgets what was shown.
  Person& at(Person& p, const std::string& cat) {
    if (!p.in_module()) p.enter();
    if (p.substate() == 40) p.type("x");
    p.type("s").type(cat);
    p.take();
    EXPECT_EQ(p.substate(), 40) << p.name() << " did not reach the menu of " << cat;
    return p;
  }

  Person& reader() { return d.user("Reader", {"DIRECTORY"}); }
  Person& editor(const std::string& name = "Editor") {
    return d.user(name, {"DIRECTORY", "EDIT"});
  }
  Person& sysop() { return d.user("Root", {"SYSOP"}); }

  // Entries of a category in file order, as their titles.
  std::vector<std::string> titles(const std::string& cat) {
    std::vector<std::string> v;
    for (const recnfo& r : d.entries()) {
      if (text(r.recnam) == cat) v.push_back(r.title);
    }
    return v;
  }
  recnfo entry(const std::string& cat, const std::string& title) {
    for (const recnfo& r : d.entries()) {
      if (text(r.recnam) == cat && text(r.title) == title) return r;
    }
    ADD_FAILURE() << "no entry " << cat << "/" << title;
    return recnfo{};
  }
  // The additional-information records carrying this composite key.
  std::vector<addnfo> lines_of(const std::string& dupkey) {
    std::vector<addnfo> v;
    for (const addnfo& a : d.lines()) {
      if (text(a.dupkey) == dupkey) v.push_back(a);
    }
    return v;
  }

  Directory d;
};

}  // namespace qorzl::test
