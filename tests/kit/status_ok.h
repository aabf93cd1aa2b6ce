// EXPECT_OK and ASSERT_OK for a Status: a failure prints the status's code and message.
#pragma once

#include <gtest/gtest.h>

#include "base/status.h"

namespace qorzl::test {

inline ::testing::AssertionResult status_ok(const Status& s) {
  if (s.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << s.ToString();
}

}  // namespace qorzl::test

#define ASSERT_OK(expr) ASSERT_TRUE(::qorzl::test::status_ok(expr))
#define EXPECT_OK(expr) EXPECT_TRUE(::qorzl::test::status_ok(expr))
