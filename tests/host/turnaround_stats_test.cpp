// The turnaround histogram: quantiles against the samples sorted here, within the error
// its header states, at the extremes, and once counters would pass 32 bits.

#include "turnaround_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr double kTopMicros = 16777216.0;  // 2^24 µs: where the last bucket starts

// How far a quantile may be from the sample it stands for, in microseconds.
double Allowed(double micros) {
  if (micros < 64) return 0;
  if (micros < 16384) return micros * 0.016;
  return micros * 0.032;
}

// The sample at rank q * (n - 1), rounded down, of the samples sorted.
double NearestRank(std::vector<std::uint64_t> micros, double q) {
  std::sort(micros.begin(), micros.end());
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1));
  return static_cast<double>(micros[rank]);
}

void ExpectNear(const TurnaroundStats& stats, double q, double expected) {
  if (expected >= kTopMicros) {
    EXPECT_EQ(stats.QuantileMicros(q), kTopMicros) << "q " << q;
  } else {
    EXPECT_NEAR(stats.QuantileMicros(q), expected, Allowed(expected))
        << "q " << q << ", sample " << expected;
  }
}

TEST(TurnaroundStats, NothingAddedGivesZero) {
  const TurnaroundStats stats;
  EXPECT_EQ(stats.Count(), 0u);
  EXPECT_EQ(stats.QuantileMicros(0.5), 0);
  EXPECT_EQ(stats.QuantileMicros(0.99), 0);
}

TEST(TurnaroundStats, WorkedExamplesBelow64MicrosecondsAreExact) {
  struct Sample {
    std::uint64_t micros, times;
  };
  struct Case {
    std::vector<Sample> samples;
    double median, p99;
  } cases[] = {
      {{{31, 1}}, 31, 31},
      {{{10, 1}, {20, 1}, {30, 1}, {40, 1}, {50, 1}}, 30, 40},  // rank 2 and rank 3 of 0..4
      {{{63, 1}, {0, 3}}, 0, 0},                                // rank 1 and rank 2
      {{{62, 2}, {5, 98}}, 5, 62},                              // rank 49 and rank 98
      {{{62, 1}, {5, 99}}, 5, 5},                               // rank 49 and rank 98
  };
  for (const Case& c : cases) {
    TurnaroundStats stats;
    std::uint64_t count = 0;
    for (const Sample& s : c.samples) {
      for (std::uint64_t i = 0; i < s.times; ++i) stats.Add(microseconds(s.micros));
      count += s.times;
    }
    EXPECT_EQ(stats.Count(), count);
    EXPECT_EQ(stats.QuantileMicros(0.5), c.median);
    EXPECT_EQ(stats.QuantileMicros(0.99), c.p99);
  }
}

// Samples from 1 µs to beyond the last bucket, spread evenly on a log scale by a fixed
// generator, against the same samples sorted.
TEST(TurnaroundStats, QuantilesStayWithinTheStatedErrorOfTheSortedSamples) {
  struct Spread {
    double low_log10, high_log10;
  } spreads[] = {{0, 2}, {1, 3}, {1.5, 2.5}, {2, 4.5}, {4, 7}, {0, 7.5}, {6.5, 8}};
  std::uint64_t state = 88172645463325252ull;  // xorshift64
  for (const Spread& spread : spreads) {
    std::vector<std::uint64_t> micros;
    TurnaroundStats stats;
    for (int i = 0; i < 5001; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      const double unit = static_cast<double>(state >> 11) / 9007199254740992.0;
      const double log10 = spread.low_log10 + unit * (spread.high_log10 - spread.low_log10);
      const auto us = static_cast<std::uint64_t>(std::pow(10.0, log10));
      micros.push_back(us);
      stats.Add(microseconds(us));
    }
    SCOPED_TRACE(spread.low_log10);
    for (const double q : {0.0, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999, 1.0}) {
      ExpectNear(stats, q, NearestRank(micros, q));
    }
  }
}

// Every microsecond up to 2^17 and each side of every power of two beyond, alone.
TEST(TurnaroundStats, EverySingleSampleReadsBackWithinTheStatedError) {
  std::vector<std::uint64_t> micros;
  for (std::uint64_t us = 0; us < (1u << 17); ++us) micros.push_back(us);
  for (int power = 17; power < 40; ++power) {
    const std::uint64_t at = std::uint64_t{1} << power;
    for (const std::uint64_t us : {at - 1, at, at + 1, at + at / 3}) micros.push_back(us);
  }
  for (const std::uint64_t us : micros) {
    TurnaroundStats stats;
    stats.Add(microseconds(us));
    const double expected = static_cast<double>(us);
    if (expected >= kTopMicros) {
      ASSERT_EQ(stats.QuantileMicros(0.5), kTopMicros) << us;
    } else {
      ASSERT_NEAR(stats.QuantileMicros(0.5), expected, Allowed(expected)) << us;
    }
  }
}

TEST(TurnaroundStats, TheExtremesAreCountedWhereTheyBelong) {
  struct Case {
    nanoseconds d;
    double micros;
  } cases[] = {
      {nanoseconds(0), 0},
      {nanoseconds(999), 0},  // whole microseconds, as the summary prints them
      {nanoseconds(1000), 1},
      {nanoseconds(-1), 0},  // clocks of the port and the scheduler may disagree
      {nanoseconds(-5'000'000'000), 0},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), 0},
      {std::chrono::hours(1), kTopMicros},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), kTopMicros},
  };
  for (const Case& c : cases) {
    TurnaroundStats stats;
    stats.Add(c.d);
    EXPECT_EQ(stats.Count(), 1u);
    EXPECT_EQ(stats.QuantileMicros(0.5), c.micros) << c.d.count() << " ns";
  }
}

TEST(TurnaroundStats, AQuantileOutsideZeroToOneIsClamped) {
  TurnaroundStats stats;
  for (const int us : {3, 7, 40}) stats.Add(microseconds(us));
  EXPECT_EQ(stats.QuantileMicros(-1), 3);
  EXPECT_EQ(stats.QuantileMicros(2), 40);
  EXPECT_EQ(stats.QuantileMicros(std::nan("")), 3);
  EXPECT_EQ(stats.QuantileMicros(std::numeric_limits<double>::infinity()), 40);
}

TEST(TurnaroundStats, AddingManyTimesCountsEachOfThem) {
  TurnaroundStats stats;
  stats.Add(microseconds(20), 3);
  stats.Add(microseconds(50), 2);
  EXPECT_EQ(stats.Count(), 5u);
  EXPECT_EQ(stats.QuantileMicros(0.5), 20);  // rank 2 of 20 20 20 50 50
  EXPECT_EQ(stats.QuantileMicros(0.75), 50);
  stats.Add(microseconds(1), 0);
  EXPECT_EQ(stats.Count(), 5u);
  EXPECT_EQ(stats.QuantileMicros(0), 20);
}

// Three of 30 µs for every one of 60 µs, far beyond what 32 bits count: the quantiles
// keep that shape (a counter that stopped at its top would drift towards 60 µs, one that
// wrapped anywhere), and Count() stays exact.
TEST(TurnaroundStats, KeepsTheShapeOnceCountersWouldPass32Bits) {
  TurnaroundStats stats;
  const std::uint64_t chunk = std::uint64_t{1} << 24;
  std::uint64_t added = 0;
  for (int i = 0; i < 1000; ++i) {
    stats.Add(microseconds(30), 3 * chunk);
    stats.Add(microseconds(60), chunk);
    added += 4 * chunk;
  }
  ASSERT_GT(added, std::uint64_t{1} << 34);
  EXPECT_EQ(stats.Count(), added);
  EXPECT_EQ(stats.QuantileMicros(0.70), 30);
  EXPECT_EQ(stats.QuantileMicros(0.80), 60);
}

TEST(TurnaroundStats, OneAdditionBeyond32BitsKeepsTheOthersSeen) {
  TurnaroundStats stats;
  stats.Add(microseconds(5));
  stats.Add(microseconds(40), std::uint64_t{1} << 40);
  stats.Add(microseconds(10'000'000), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(stats.Count(), std::numeric_limits<std::uint64_t>::max()) << "the count saturates";
  EXPECT_EQ(stats.QuantileMicros(0), 5) << "a bucket once seen is never emptied";
  EXPECT_NEAR(stats.QuantileMicros(0.5), 10'000'000, Allowed(10'000'000));
}

}  // namespace
