// A directory with an operator and a plain user, and the short forms the category tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/kit/driver.h"

namespace qorzl::test {

// What the top menu and its prompt print for an operator and for a plain user.
inline const std::vector<int> kOpMenu = {8, 9, 11};
inline const std::vector<int> kUserMenu = {8, 10};

inline std::string str(const char* field) { return field; }

// Names of the categories in the file, in key order.
inline std::vector<std::string> catnames(Directory& d) {
  std::vector<std::string> v;
  for (const catnfo& c : d.categories()) v.emplace_back(c.catnam);
  return v;
}

// Titles of the entries filed under a category name, as stored.
inline std::vector<std::string> titles(Directory& d, const std::string& cat) {
  std::vector<std::string> v;
  for (const recnfo& r : d.entries()) {
    if (cat == r.recnam) v.emplace_back(r.title);
  }
  return v;
}

inline std::vector<std::string> linekeys(Directory& d) {
  std::vector<std::string> v;
  for (const addnfo& a : d.lines()) v.emplace_back(a.dupkey);
  return v;
}

// What was printed of one message number.
inline std::vector<Shown> only(const std::vector<Shown>& shown, int msgno) {
  std::vector<Shown> v;
  for (const Shown& s : shown) {
    if (s.msgno == msgno) v.push_back(s);
  }
  return v;
}

// An operator and a user who holds only the module key, both at the top menu with nothing
// printed yet.
class People : public ::testing::Test {
 protected:
  People()
      : op(d.user("Op", {"DIRECTORY", "DIROP"})), usr(d.user("Usr", {"DIRECTORY"})) {
    op.enter();
    usr.enter();
    op.take();
    usr.take();
  }

  Directory d;
  Person& op;
  Person& usr;
};

}  // namespace qorzl::test
