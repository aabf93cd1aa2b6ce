// The failed-login throttle: the delay doubles per failure up to its ceiling, per address,
// and is forgotten after a quiet time; the table stays bounded.
#include "server/throttle.h"

#include <gtest/gtest.h>

namespace qorzl::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(FailureThrottleTest, DelayDoublesUpToTheCeiling) {
  FailureThrottle t;
  const TimePoint t0{};
  const milliseconds want[] = {milliseconds(250), milliseconds(500), milliseconds(1000),
                               milliseconds(2000), milliseconds(4000), milliseconds(8000),
                               milliseconds(16000), milliseconds(30000), milliseconds(30000)};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(t.fail("10.0.0.1", t0 + seconds(i)), want[i]) << "failure " << i + 1;
  }
  EXPECT_EQ(t.failures("10.0.0.1", t0 + seconds(10)), 9);
}

TEST(FailureThrottleTest, AddressesAreCountedApartAndForgottenAfterQuiet) {
  FailureThrottle t;
  const TimePoint t0{};
  t.fail("10.0.0.1", t0);
  t.fail("10.0.0.1", t0);
  EXPECT_EQ(t.fail("10.0.0.2", t0), milliseconds(250));
  EXPECT_EQ(t.failures("10.0.0.1", t0 + minutes(14)), 2);
  EXPECT_EQ(t.failures("10.0.0.1", t0 + minutes(15)), 0);
  EXPECT_EQ(t.fail("10.0.0.1", t0 + minutes(15)), milliseconds(250));  // starts over
}

TEST(FailureThrottleTest, FullTableForgetsTheQuietestAddress) {
  FailureThrottle t({.max_addresses = 2});
  const TimePoint t0{};
  t.fail("a", t0);
  t.fail("b", t0 + seconds(1));
  t.fail("b", t0 + seconds(2));
  t.fail("c", t0 + seconds(3));  // "a" was quiet longest
  EXPECT_EQ(t.failures("a", t0 + seconds(3)), 0);
  EXPECT_EQ(t.failures("b", t0 + seconds(3)), 2);
  EXPECT_EQ(t.failures("c", t0 + seconds(3)), 1);
}

}  // namespace
}  // namespace qorzl::server
