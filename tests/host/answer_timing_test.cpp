// When the host reads for an answer it has learned: worked examples on a line whose
// character takes 64 ms, so that the margin (a thirty-second) is 2 ms and the first step
// (a sixty-fourth) is 1 ms.

#include "answer_timing.h"

#include <gtest/gtest.h>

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

}  // namespace
