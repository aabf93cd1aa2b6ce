// Names for the rows of a parameterised test: a row's own name, with every character that a
// test name cannot hold made '_'.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace qorzl::test {

inline std::string param_name(const char* name) {
  std::string n;
  for (const char* p = name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
}

// For INSTANTIATE_TEST_SUITE_P over rows that have a `name`.
struct RowName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return param_name(info.param.name);
  }
};

}  // namespace qorzl::test
