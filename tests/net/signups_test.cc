// The sign-up limit: so many per address within the window, counted apart per address, given
// back when no account came of a sign-up, free again as the window slides; the table stays
// bounded.
#include "server/signups.h"

#include <gtest/gtest.h>

namespace qorzl::server {
namespace {

using std::chrono::minutes;

TEST(SignUpLimitTest, SoManyPerAddressWithinTheWindow) {
  SignUpLimit limit({.per_window = 3, .window = minutes(60)});
  const TimePoint t0{};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limit.allows("10.0.0.1", t0 + minutes(i))) << i;
    EXPECT_TRUE(limit.take("10.0.0.1", t0 + minutes(i))) << i;
  }
  EXPECT_FALSE(limit.allows("10.0.0.1", t0 + minutes(3)));
  EXPECT_FALSE(limit.take("10.0.0.1", t0 + minutes(59)));
  EXPECT_TRUE(limit.take("10.0.0.2", t0 + minutes(3)));  // another address counts apart
  // The window slides: the first sign-up is an hour old, so one more may come, and only one.
  EXPECT_TRUE(limit.take("10.0.0.1", t0 + minutes(60)));
  EXPECT_FALSE(limit.take("10.0.0.1", t0 + minutes(60)));
  EXPECT_TRUE(limit.take("10.0.0.1", t0 + minutes(61)));
}

TEST(SignUpLimitTest, ASignUpThatMadeNoAccountIsGivenBack) {
  SignUpLimit limit({.per_window = 2, .window = minutes(60)});
  const TimePoint t0{};
  ASSERT_TRUE(limit.take("a", t0));
  ASSERT_TRUE(limit.take("a", t0 + minutes(1)));
  EXPECT_FALSE(limit.allows("a", t0 + minutes(2)));
  limit.give_back("a", t0 + minutes(1));
  EXPECT_TRUE(limit.allows("a", t0 + minutes(2)));
  limit.give_back("a", t0 + minutes(5));  // never taken: nothing changes
  limit.give_back("b", t0);
  EXPECT_TRUE(limit.take("a", t0 + minutes(2)));
  EXPECT_FALSE(limit.take("a", t0 + minutes(3)));
}

TEST(SignUpLimitTest, AFullTableForgetsTheAddressQuietLongest) {
  SignUpLimit limit({.per_window = 1, .window = minutes(60), .max_addresses = 2});
  const TimePoint t0{};
  ASSERT_TRUE(limit.take("a", t0));
  ASSERT_TRUE(limit.take("b", t0 + minutes(1)));
  ASSERT_TRUE(limit.take("c", t0 + minutes(2)));  // "a" is forgotten to make room
  EXPECT_TRUE(limit.allows("a", t0 + minutes(3)));
  EXPECT_FALSE(limit.allows("b", t0 + minutes(3)));
  EXPECT_FALSE(limit.allows("c", t0 + minutes(3)));
}

}  // namespace
}  // namespace qorzl::server
