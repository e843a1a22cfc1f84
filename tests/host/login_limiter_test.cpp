// Failed logins per address on a hand-set clock: the refusal, its growing length, the
// reset on success, and the bound on addresses kept.

#include "login_limiter.h"

#include <gtest/gtest.h>

namespace {

// Drives the limiter with times passed in as plain seconds, so no test waits. Failed adds a
// failure, WaitFor tells how many seconds of refusal are left, and Succeeded forgets the address's
// past. The tests build on each other's rules: the window, the doubling, the reset, then which
// address is dropped when the table is full.
void Fail(LoginLimiter& limiter, const std::string& address, std::int64_t now, int times) {
  for (int i = 0; i < times; ++i) limiter.Failed(address, now);
}

TEST(LoginLimiter, FiveFailuresInAMinuteRefuseTheAddressForAMinute) {
  LoginLimiter limiter;
  Fail(limiter, "192.0.2.7", 100, 4);
  EXPECT_EQ(limiter.WaitFor("192.0.2.7", 100), 0);
  limiter.Failed("192.0.2.7", 130);
  // The fifth failure at 130 starts the refusal, which ends at 130 + 60 = 190: one second is left
  // at 189 and none at 190.
  const struct {
    std::int64_t now;
    std::int64_t wait;
  } cases[] = {{130, 60}, {131, 59}, {189, 1}, {190, 0}, {500, 0}};
  for (const auto& c : cases) EXPECT_EQ(limiter.WaitFor("192.0.2.7", c.now), c.wait) << c.now;
  EXPECT_EQ(limiter.WaitFor("192.0.2.8", 130), 0) << "another address is not refused";
}

TEST(LoginLimiter, FailuresSpreadOverMoreThanAMinuteAreNotRefused) {
  LoginLimiter limiter;
  // At 60 the failure at 0 is exactly a minute old and no longer counts, which leaves four: 15,
  // 30, 45 and 60.
  for (const std::int64_t at : {0, 15, 30, 45, 60, 75, 90, 105}) {
    limiter.Failed("192.0.2.7", at);
    EXPECT_EQ(limiter.WaitFor("192.0.2.7", at), 0) << at;
  }
}

TEST(LoginLimiter, EachRefusalAgainLastsTwiceAsLongUpToAnHour) {
  LoginLimiter limiter;
  // Doubling gives 1920 after 960, but the next step, 3840, is cut to 3600.
  const std::int64_t expected[] = {60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
  std::int64_t now = 0;
  for (const std::int64_t wait : expected) {
    Fail(limiter, "198.51.100.1", now, 5);
    EXPECT_EQ(limiter.WaitFor("198.51.100.1", now), wait) << "at " << now;
    now += wait;
    EXPECT_EQ(limiter.WaitFor("198.51.100.1", now), 0);
  }
}

TEST(LoginLimiter, ASuccessResetsTheAddress) {
  LoginLimiter limiter;
  Fail(limiter, "192.0.2.7", 0, 4);
  limiter.Succeeded("192.0.2.7");
  Fail(limiter, "192.0.2.7", 1, 4);
  EXPECT_EQ(limiter.WaitFor("192.0.2.7", 1), 0) << "four failures since the success";
  Fail(limiter, "192.0.2.7", 2, 1);
  EXPECT_EQ(limiter.WaitFor("192.0.2.7", 2), 60);
  // Refused twice, then a success: the next refusal is the first one's length again.
  Fail(limiter, "192.0.2.7", 62, 5);
  EXPECT_EQ(limiter.WaitFor("192.0.2.7", 62), 120);
  limiter.Succeeded("192.0.2.7");
  // A success also lifts a refusal that is still running, here until 182.
  EXPECT_EQ(limiter.WaitFor("192.0.2.7", 62), 0);
  Fail(limiter, "192.0.2.7", 63, 5);
  EXPECT_EQ(limiter.WaitFor("192.0.2.7", 63), 60);
}

TEST(LoginLimiter, AtMostTheBoundOfAddressesIsKeptARefusedOneBeforeTheOthers) {
  LoginLimits limits;
  limits.max_addresses = 3;
  LoginLimiter limiter(limits);
  Fail(limiter, "refused", 0, 5);
  for (int i = 0; i < 50; ++i) limiter.Failed("a" + std::to_string(i), 1 + i);
  EXPECT_EQ(limiter.Tracked(), 3u);
  // Refused at 0 until 60, so 9 seconds are left at 51.
  EXPECT_EQ(limiter.WaitFor("refused", 51), 9) << "kept while others came and went";
  // Once its refusal is over it is the oldest and goes first.
  limiter.Failed("late", 70);
  limiter.Failed("later", 71);
  EXPECT_EQ(limiter.Tracked(), 3u);
  // One failure at 70 and four at 72 make five. Had "late" been dropped at 71, only four would
  // count.
  Fail(limiter, "late", 72, 4);
  EXPECT_EQ(limiter.WaitFor("late", 72), 60) << "its first failure was kept";
}

}  // namespace
