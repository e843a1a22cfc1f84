// The outbox's pace on a clock the test moves: the backlog's rate, when acknowledged
// rows go into the cursor, and how often rows lost to retention are said.
#include "outbox_pacing.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point t0 = Clock::time_point{} + 1000s;

struct RateCase {
  double rate;
  std::size_t spent;  ///< rows sent right after the connection
  Clock::duration elapsed;
  std::size_t allowance;  ///< rows that may go then
};

TEST(OutboxBacklogRate, AllowsTheRateFromABurstUpToItsWindow) {
  const RateCase cases[] = {
      {200, 0, 0s, 32},                            // a connection starts with the whole window
      {200, 32, 4ms, 0},                           // 0.8 of a row
      {200, 32, 52500us, 10}, {200, 32, 10s, 32},  // never more than the window
      {10, 0, 0s, 10},                             // nor a first burst above the rate
      {10, 10, 10s, 10},      {0.5, 0, 0s, 0},
      {0.5, 0, 1s, 1},    // a slow rate still lets one row go
      {0.5, 0, 100s, 1},  // and no more
  };
  for (const RateCase& c : cases) {
    BacklogRate rate(c.rate, 32);
    rate.Restart(t0);
    rate.Spend(c.spent);
    rate.Refill(t0 + c.elapsed);
    EXPECT_EQ(rate.Allowance(), c.allowance)
        << c.rate << "/s, " << c.spent << " sent, after "
        << std::chrono::duration<double>(c.elapsed).count() << " s";
  }
}

TEST(OutboxBacklogRate, WaitsOneRowsTimeBetweenRows) {
  EXPECT_EQ(BacklogRate(200, 32).Step(), 5ms);
  EXPECT_EQ(BacklogRate(0.5, 32).Step(), 2s);
}

TEST(OutboxAckBatch, WritesAFullGroupAtOnceOthersOnceASecondAndAllAtTheStop) {
  struct Case {
    std::size_t rows;
    bool stopping;
    Clock::duration since_start;
    bool due;
  };
  const Case cases[] = {
      {0, true, 5s, false},  // nothing to write
      {1, false, 999ms, false}, {1, false, 1s, true},   {1, true, 0s, true},
      {511, false, 0s, false},  {512, false, 0s, true},
  };
  for (const Case& c : cases) {
    AckBatch batch(512, 1s, t0);
    std::vector<std::int64_t> rows;
    for (std::size_t i = 0; i < c.rows; ++i) rows.push_back(static_cast<std::int64_t>(i) + 1);
    batch.Add(rows);
    EXPECT_EQ(batch.Due(c.stopping, t0 + c.since_start), c.due)
        << c.rows << " rows, stopping " << c.stopping;
  }
}

TEST(OutboxAckBatch, AFailedWriteKeepsItsRowsForTheNextTry) {
  AckBatch batch(512, 1s, t0);
  batch.Add({7, 5, 7});
  EXPECT_EQ(batch.Rows(), (std::vector<std::int64_t>{5, 7}));
  EXPECT_TRUE(batch.Holds(5));
  EXPECT_FALSE(batch.Holds(6));

  batch.Tried(false, t0 + 1s);
  EXPECT_TRUE(batch.Holds(7));
  EXPECT_FALSE(batch.Due(false, t0 + 1500ms));  // the next second counts from the try
  EXPECT_TRUE(batch.Due(false, t0 + 2s));

  batch.Tried(true, t0 + 2s);
  EXPECT_FALSE(batch.Holds(5));
  EXPECT_FALSE(batch.Due(true, t0 + 10s));
}

TEST(OutboxLossReport, SaysTheFirstAtOnceThenWhatCameInBetweenAMinuteLater) {
  LossReport report(60s);
  EXPECT_EQ(report.Note(3, false, t0), 3u);
  EXPECT_EQ(report.Note(2, false, t0 + 10s), 0u);
  EXPECT_EQ(report.Note(4, false, t0 + 59s), 0u);
  EXPECT_EQ(report.Note(0, false, t0 + 60s), 6u);  // held back, said once its time came
  EXPECT_EQ(report.Note(0, false, t0 + 200s), 0u);
  EXPECT_EQ(report.Note(1, false, t0 + 200s), 1u);  // a minute of quiet: at once again
}

TEST(OutboxLossReport, TheStopSaysWhatIsHeldBack) {
  LossReport report(60s);
  EXPECT_EQ(report.Note(1, false, t0), 1u);
  EXPECT_EQ(report.Note(2, false, t0 + 1s), 0u);
  EXPECT_EQ(report.Note(0, true, t0 + 2s), 2u);
  EXPECT_EQ(report.Note(0, true, t0 + 3s), 0u);  // each row said once
}

}  // namespace
