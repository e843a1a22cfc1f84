// Refused remote requests per source and minute, on a clock the test moves.
#include "refusal_limiter.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = RefusalLimiter::Clock;

class Limiter : public ::testing::Test {
 protected:
  RefusalLimiter::Decision Note(const std::string& source) { return limiter.Note(source, now); }
  const Clock::time_point start = Clock::time_point{} + 1000s;
  Clock::time_point now = start;
  RefusalLimiter limiter{3};
};

TEST_F(Limiter, AFloodKeepsAFewEachMinuteAndCountsTheRest) {
  int audited = 0, logged = 0;
  for (int i = 0; i < 3000; ++i) {  // 3,000 in 0.4 s
    now = start + i * 133us;
    const auto d = Note("boiler");
    audited += d.audit;
    logged += d.log;
  }
  EXPECT_EQ(audited, 3);
  EXPECT_EQ(logged, 1);
  EXPECT_TRUE(limiter.TakeEnded(start + 59s).empty());
  EXPECT_EQ(limiter.NextEnd(), start + 60s);
  const auto ended = limiter.TakeEnded(start + 60s);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].source, "boiler");
  EXPECT_EQ(ended[0].not_audited, 2997u);
  EXPECT_EQ(ended[0].not_logged, 2999u);
}

TEST_F(Limiter, EachSourceHasItsOwnMinute) {
  EXPECT_TRUE(Note("boiler").log);
  now += 10s;
  EXPECT_TRUE(Note("pump").log);
  EXPECT_FALSE(Note("boiler").log);
  now = start + 60s;
  auto ended = limiter.TakeEnded(now);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].source, "boiler");
  EXPECT_EQ(ended[0].not_logged, 1u);
  EXPECT_EQ(ended[0].not_audited, 0u);
  EXPECT_TRUE(limiter.TakeEnded(start + 69s).empty());  // pump had nothing counted
}

// The summary is the minute's line: a refusal right after it is counted, not logged.
TEST_F(Limiter, NeverTwoLinesWithinAMinute) {
  Note("boiler");
  Note("boiler");
  now = start + 60s;
  ASSERT_EQ(limiter.TakeEnded(now).size(), 1u);
  now += 1s;
  const auto d = Note("boiler");
  EXPECT_FALSE(d.log);
  EXPECT_TRUE(d.audit);
  now = start + 120s;
  auto ended = limiter.TakeEnded(now);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].not_logged, 1u);
  // A quiet minute after that: the next refusal has its line again.
  now = start + 200s;
  EXPECT_TRUE(limiter.TakeEnded(now).empty());
  EXPECT_TRUE(Note("boiler").log);
}

TEST_F(Limiter, ALateTickStillGivesEachEndedMinuteOnce) {
  for (int i = 0; i < 5; ++i) Note("boiler");
  now = start + 30min;
  const auto d = Note("boiler");  // closes the old minute itself
  EXPECT_TRUE(d.log);
  const auto ended = limiter.TakeEnded(now);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].not_audited, 2u);
  EXPECT_EQ(ended[0].not_logged, 4u);
}

TEST_F(Limiter, AStopClosesWhatIsOpen) {
  for (int i = 0; i < 4; ++i) Note("boiler");
  Note("pump");
  const auto ended = limiter.TakeAll();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].not_audited, 1u);
  EXPECT_FALSE(limiter.NextEnd());
}

}  // namespace
