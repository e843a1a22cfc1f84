// When the host reads for an answer it has learned: worked examples on a line whose
// character takes 64 ms, so that the margin (a thirty-second) is 2 ms and the first step
// (a sixty-fourth) is 1 ms.

#include "answer_timing.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Read = AnswerTiming::Read;
using Ms = std::chrono::duration<double, std::milli>;

constexpr AnswerTiming::Duration kCharacter = 64ms;

std::optional<double> FirstMs(AnswerTiming& t, std::size_t frame) {
  const auto first = t.FirstRead(frame);
  if (!first) return std::nullopt;
  return Ms(*first).count();
}

TEST(AnswerTiming, AnAnswerNotSeenYetIsWatchedFor) {
  AnswerTiming t(kCharacter);
  EXPECT_EQ(t.FirstRead(0), std::nullopt);
  EXPECT_EQ(t.AfterIncomplete(0, 10ms, 2, true), std::nullopt) << "its length is not known";
  EXPECT_EQ(t.Bytes(0), 0u);
}

TEST(AnswerTiming, AnAnswerReadAsItCompletedIsReadThenWithTheMargin) {
  AnswerTiming t(kCharacter);
  t.Complete(3, 50ms, 40, Read::kPrecise);
  EXPECT_EQ(FirstMs(t, 3), 52.0);
  EXPECT_EQ(t.Bytes(3), 40u);
  EXPECT_EQ(t.FirstRead(2), std::nullopt) << "frames are learned one by one";
}

TEST(AnswerTiming, AnswersFoundCompleteMoveTheReadEarlierByAStepThatDoubles) {
  AnswerTiming t(kCharacter);
  t.Complete(0, 100ms, 3, Read::kPrecise);  // read at 102 ms from now on
  // Four reads a step of 1 ms, four of 2 ms, then 4 ms.
  const std::vector<double> expected = {101, 100, 99, 98, 96, 94, 92, 90, 86};
  std::vector<double> got;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    t.Complete(0, *t.FirstRead(0), 3, Read::kFirst);
    got.push_back(*FirstMs(t, 0));
  }
  EXPECT_EQ(got, expected);
}

TEST(AnswerTiming, TheStepStopsDoublingAtACharacterAndTheTimeAtZero) {
  AnswerTiming t(kCharacter);
  t.Complete(0, 5000ms, 3, Read::kPrecise);
  AnswerTiming::Duration last{};
  for (int i = 0; i < 60; ++i) {
    const auto before = *t.FirstRead(0);
    t.Complete(0, before, 3, Read::kFirst);
    last = before - *t.FirstRead(0);
  }
  EXPECT_EQ(last, kCharacter) << "64 first steps at most";
  for (int i = 0; i < 40; ++i) t.Complete(0, *t.FirstRead(0), 3, Read::kFirst);
  EXPECT_EQ(FirstMs(t, 0), 0.0);
}

TEST(AnswerTiming, AnIncompleteAnswerIsWatchedUntilItsNextByteThenReadWhenItCanBeComplete) {
  AnswerTiming t(kCharacter);
  t.Complete(0, 100ms, 40, Read::kPrecise);
  for (int i = 0; i < 8; ++i) t.Complete(0, *t.FirstRead(0), 40, Read::kFirst);  // at 90 ms
  // The read at 90 ms found 37 bytes: where the answer stands is not known.
  EXPECT_EQ(t.AfterIncomplete(0, 90ms, 37, false), std::nullopt);
  // The watch reported byte 38 at 120 ms: two more characters, then the margin.
  const auto follow_up = t.AfterIncomplete(0, 120ms, 38, true);
  ASSERT_TRUE(follow_up.has_value());
  EXPECT_EQ(Ms(*follow_up).count(), 120.0 + 2 * 64 + 2);
  // Found complete there, even if the loop read a little late: the planned time is learned,
  // and the step starts small again.
  t.Complete(0, 260ms, 40, Read::kFollowUp);
  EXPECT_EQ(FirstMs(t, 0), 250.0);
  t.Complete(0, 250ms, 40, Read::kFirst);
  EXPECT_EQ(FirstMs(t, 0), 249.0);
}

// A watch that reports the rest of an answer late (the loop was busy) teaches no later a
// time than the bytes the first read found allow.
TEST(AnswerTiming, WhatAnIncompleteReadFoundBoundsALateWatch) {
  AnswerTiming t(kCharacter);
  t.Complete(0, 100ms, 40, Read::kPrecise);
  for (int i = 0; i < 8; ++i) t.Complete(0, *t.FirstRead(0), 40, Read::kFirst);  // at 90 ms
  // 39 of 40 at 90 ms: the last is in by 154 ms; the watch reports it at 300 ms.
  EXPECT_EQ(t.AfterIncomplete(0, 90ms, 39, false), std::nullopt);
  t.Complete(0, 300ms, 40, Read::kPrecise);
  EXPECT_EQ(FirstMs(t, 0), 156.0);
  // 37 of 40 at 156 ms: complete by 348 ms; the watch reports byte 38 late, at 400 ms.
  EXPECT_EQ(t.AfterIncomplete(0, 156ms, 37, false), std::nullopt);
  const auto follow_up = t.AfterIncomplete(0, 400ms, 38, true);
  ASSERT_TRUE(follow_up.has_value());
  EXPECT_EQ(Ms(*follow_up).count(), 350.0);
  t.Complete(0, 350ms, 40, Read::kFollowUp);
  ASSERT_EQ(FirstMs(t, 0), 350.0);
  // The bound belongs to its answer only: one abandoned after 39 bytes at 350 ms bounds
  // nothing for the next.
  EXPECT_EQ(t.AfterIncomplete(0, 350ms, 39, false), std::nullopt);
  ASSERT_EQ(FirstMs(t, 0), 350.0);  // the next answer
  t.Complete(0, 500ms, 40, Read::kPrecise);
  EXPECT_EQ(FirstMs(t, 0), 502.0);
}

TEST(AnswerTiming, AnAnswerLongerThanLearnedIsWatchedAndItsLengthLearned) {
  AnswerTiming t(kCharacter);
  t.Complete(1, 40ms, 39, Read::kPrecise);
  EXPECT_EQ(t.AfterIncomplete(1, 48ms, 39, true), std::nullopt) << "39 in, still not complete";
  t.Complete(1, 105ms, 40, Read::kPrecise);
  EXPECT_EQ(t.Bytes(1), 40u);
  EXPECT_EQ(FirstMs(t, 1), 107.0);
}

TEST(AnswerTiming, AnAnswerReadAfterItHadWaitedOnlyBoundsTheTime) {
  AnswerTiming t(kCharacter);
  t.Complete(0, 90ms, 3, Read::kWatched);
  EXPECT_EQ(FirstMs(t, 0), 90.0) << "it was complete by then";
  t.Complete(0, 120ms, 3, Read::kWatched);
  EXPECT_EQ(FirstMs(t, 0), 90.0) << "a later bound says nothing new";
  t.Complete(0, 70ms, 3, Read::kWatched);
  EXPECT_EQ(FirstMs(t, 0), 70.0);
}

TEST(AnswerTiming, FramesPastTheLearnedOnesAreAlwaysWatchedFor) {
  AnswerTiming t(kCharacter);
  const std::size_t past = AnswerTiming::kFrames;
  t.Complete(past, 10ms, 3, Read::kPrecise);
  EXPECT_EQ(t.FirstRead(past), std::nullopt);
  EXPECT_EQ(t.AfterIncomplete(past, 10ms, 1, true), std::nullopt);
  EXPECT_EQ(t.Bytes(past), 0u);
}

// What one answer cost: the line's wake-ups for it (reads at a time and watches that
// reported bytes) and the time from its last byte's arrival to the read that found it.
struct Served {
  int wakes;
  double lost_ms;
  bool operator==(const Served& o) const { return wakes == o.wakes && lost_ms == o.lost_ms; }
};

void PrintTo(const Served& s, std::ostream* os) {
  *os << "{" << s.wakes << " wakes, " << s.lost_ms << " ms lost}";
}

// Serves one answer whose bytes arrive at `arrivals` (ms after the frame; equal times are
// a burst) as the scheduler does: a read at the time the timing gives, a watch otherwise
// (armed on an empty line, it reports the next arrival and all that came with it).
Served Serve(AnswerTiming& t, std::size_t frame, const std::vector<double>& arrivals) {
  const std::size_t n = arrivals.size();
  std::size_t got = 0;
  int wakes = 0;
  const auto arrived_by = [&](double now) {
    std::size_t k = got;
    while (k < n && arrivals[k] <= now) ++k;
    return k;
  };
  const auto ms = [](double v) {
    return std::chrono::duration_cast<AnswerTiming::Duration>(Ms(v));
  };
  std::optional<AnswerTiming::Duration> read = t.FirstRead(frame);
  bool follow_up = false;
  for (;;) {
    double now = 0;
    bool precise = false;
    if (read) {
      now = Ms(*read).count();
      ++wakes;
      if (arrived_by(now) == got) {  // nothing new: watched from an empty line
        read.reset();
        continue;
      }
    } else {
      now = arrivals[got];
      ++wakes;
      precise = true;
    }
    got = arrived_by(now);
    if (got == n) {
      t.Complete(frame, ms(now), n,
                 precise ? Read::kPrecise : (follow_up ? Read::kFollowUp : Read::kFirst));
      return {wakes, now - arrivals[n - 1]};
    }
    read = t.AfterIncomplete(frame, ms(now), got, precise);
    follow_up = read.has_value();
  }
}

// Six bytes a character apart from `start`.
std::vector<double> Paced(double start) {
  std::vector<double> out;
  for (int i = 0; i < 6; ++i) out.push_back(start + 64.0 * i);
  return out;
}

std::vector<Served> ServeAll(AnswerTiming& t, const std::vector<double>& starts) {
  std::vector<Served> out;
  for (double start : starts) out.push_back(Serve(t, 0, Paced(start)));
  return out;
}

// A steady device keeps the single read at the learned time, probing earlier; what it
// loses is the margin and the steps.
TEST(AnswerTimingLines, ASteadyAnswerIsReadOnceAtTheLearnedTime) {
  AnswerTiming t(kCharacter);
  // The last byte at 420 ms every time. The first answer is watched byte by byte; then
  // reads at 422, 421, 420; at 419 five bytes are in and the sixth is watched for (420);
  // then 422 again.
  const std::vector<Served> expected = {{6, 0}, {1, 2}, {1, 1}, {1, 0}, {2, 0}, {1, 2}};
  EXPECT_EQ(ServeAll(t, {100, 100, 100, 100, 100, 100}), expected);
  EXPECT_FALSE(t.Suspect());
  EXPECT_FALSE(t.Unsteady());
}

// A device whose answers come 200 ms (three characters) earlier or later: the read at
// 422 finds the first late one four bytes short (three characters late at least):
// suspect. The reads then move earlier by 1, 4, 16 and 64 ms, and the one at 537 finds
// the next late answer two bytes short: unsteady. From then on each answer is watched
// for its first byte, read when five bytes can be in and watched for its sixth: three
// wake-ups and nothing lost, whenever it comes.
TEST(AnswerTimingLines, AnAnswerTimeThatWandersIsWatchedAndLosesNothing) {
  AnswerTiming t(kCharacter);
  const std::vector<Served> expected = {
      {6, 0},    // learned: the last byte at 420
      {3, 2},    // late, last byte at 620: read at 422 (2 bytes), watched (428), read at 622
      {1, 202},  // early: read at 622
      {1, 201},  // at 621
      {1, 197},  // at 617
      {1, 181},  // at 601
      {3, 0},    // late: read at 537 (4 bytes), watched (556, 620)
      {3, 0},    // watched from here on: first byte at 100, read at 388, last byte at 420
      {3, 0},    // and at 300, 588, 620
  };
  EXPECT_EQ(ServeAll(t, {100, 300, 100, 100, 100, 100, 300, 100, 300}), expected);
  EXPECT_TRUE(t.Unsteady());
  EXPECT_EQ(Ms(t.Spread()).count(), 200.0) << "the last move, 420 to 620";
}

// The spread decays by an eighth every answer: 200 ms is down to the steady quarter of a
// character (16 ms) after 19 answers that do not move (200 * (7/8)^19 = 15.8), and the
// next is read at the learned time again.
TEST(AnswerTimingLines, AnUnsteadyDeviceThatSettlesIsReadAtTheLearnedTimeAgain) {
  AnswerTiming t(kCharacter);
  ServeAll(t, {100, 300, 100, 100, 100, 100, 300, 100});
  ASSERT_TRUE(t.Unsteady());
  ASSERT_EQ(Ms(t.Spread()).count(), 200.0);
  const std::vector<Served> watched(18, Served{3, 0});
  EXPECT_EQ(ServeAll(t, std::vector<double>(18, 100)), watched);
  EXPECT_TRUE(t.Unsteady()) << "200 * (7/8)^18 = 18.0 ms";
  EXPECT_EQ(Serve(t, 0, Paced(100)), (Served{3, 0}));
  EXPECT_FALSE(t.Unsteady());
  EXPECT_EQ(Serve(t, 0, Paced(100)), (Served{1, 2})) << "read at 422";
}

// Unsteadiness belongs to the device: a second frame's first late answer finds it so.
TEST(AnswerTimingLines, EveryFrameOfAnUnsteadyDeviceIsWatched) {
  AnswerTiming t(kCharacter);
  ServeAll(t, {100, 300, 100, 100, 100, 100, 300});
  ASSERT_TRUE(t.Unsteady());
  t.Complete(5, 50ms, 3, Read::kPrecise);
  EXPECT_EQ(t.FirstRead(5), std::nullopt);
}

// Bytes handed over together, twice in one answer: where the answer stands says nothing
// of when the rest comes, so no read is planned from it until 32 answers have come
// without bursts.
TEST(AnswerTimingLines, BurstsMakeTheRestOfAnAnswerWatchedFor) {
  AnswerTiming t(kCharacter);
  t.Complete(0, 100ms, 10, Read::kPrecise);
  t.FirstRead(0);
  ASSERT_TRUE(t.AfterIncomplete(0, 110ms, 3, true).has_value()) << "one burst: a read planned";
  EXPECT_EQ(t.AfterIncomplete(0, 150ms, 6, true), std::nullopt) << "a second: watched";
  EXPECT_TRUE(t.Bursty());
  t.Complete(0, 200ms, 10, Read::kPrecise);
  for (unsigned i = 0; i < AnswerTiming::kBurstyAnswers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(t.Bursty());
    t.FirstRead(0);
    EXPECT_EQ(t.AfterIncomplete(0, 300ms, 1, true), std::nullopt);
    t.Complete(0, 900ms, 10, Read::kPrecise);
  }
  EXPECT_FALSE(t.Bursty());
  t.FirstRead(0);
  EXPECT_TRUE(t.AfterIncomplete(0, 300ms, 1, true).has_value());
}

// What the watch that reported late shows is not taken for the answer's wandering: a busy
// loop does not make a steady device unsteady.
TEST(AnswerTimingLines, ALateWatchIsNoSignOfWandering) {
  AnswerTiming t(kCharacter);
  t.Complete(0, 100ms, 40, Read::kPrecise);
  for (int i = 0; i < 3; ++i) {
    t.FirstRead(0);
    t.AfterIncomplete(0, 90ms, 39, false);  // the last byte is in by 154
    t.Complete(0, 400ms, 40, Read::kPrecise);
  }
  EXPECT_FALSE(t.Suspect());
  EXPECT_EQ(FirstMs(t, 0), 156.0);
}

// A watch that reported a steady device's last byte 38 ms late, yet within what the read
// before it allows: the read had found one byte short, which says nothing of wandering,
// and the reads that undo the late time go on by the usual steps.
TEST(AnswerTimingLines, AWatchsDelayIsNoSignOfWandering) {
  AnswerTiming t(kCharacter);
  t.Complete(0, 100ms, 40, Read::kPrecise);
  ASSERT_EQ(FirstMs(t, 0), 102.0);
  t.AfterIncomplete(0, 102ms, 39, false);  // complete by 166
  t.Complete(0, 140ms, 40, Read::kPrecise);
  EXPECT_FALSE(t.Suspect());
  std::vector<double> reads;
  for (int i = 0; i < 4; ++i) {
    reads.push_back(*FirstMs(t, 0));
    t.Complete(0, *t.Expected(0), 40, Read::kFirst);
  }
  EXPECT_EQ(reads, (std::vector<double>{142, 141, 140, 139}));
  EXPECT_FALSE(t.Suspect());
}

// A read at the learned time that finds nothing, then a watch that reports the first
// byte: the answer was short by all its bytes, late by a character for each beyond the
// first.
TEST(AnswerTimingLines, AReadThatFindsNothingCountsTheWholeAnswerMissing) {
  AnswerTiming t(kCharacter);
  t.Complete(0, 100ms, 3, Read::kPrecise);
  ASSERT_EQ(FirstMs(t, 0), 102.0);  // found nothing
  t.AfterIncomplete(0, 300ms, 1, true);
  EXPECT_TRUE(t.Suspect());
  EXPECT_EQ(Ms(t.Spread()).count(), 128.0);
}

// The step has doubled to a character (after 24 reads found complete, from 5002 ms down
// to 4750, then 4686): the read it moved that far earlier finds two bytes short, which is
// the step's doing, not the device's.
TEST(AnswerTimingLines, AShortfallTheProbeMadeIsNoSignOfWandering) {
  AnswerTiming t(kCharacter);
  t.Complete(0, 5000ms, 40, Read::kPrecise);
  for (int i = 0; i < 25; ++i) t.Complete(0, *t.FirstRead(0), 40, Read::kFirst);
  ASSERT_EQ(FirstMs(t, 0), 4686.0);
  t.AfterIncomplete(0, 4686ms, 38, false);
  EXPECT_FALSE(t.Suspect());
}

}  // namespace
