// Send schedule, checked on a made-up clock: pauses, chunk gaps and paced bytes.

#include "transmit_queue.h"

#include <gtest/gtest.h>

namespace {

using namespace tq8031sim;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Time = TransmitQueue::TimePoint;

const Time kT0 = Time(std::chrono::hours(1));
// Ten bits at 9600 baud.
const nanoseconds kCharTime(1'041'666);

// Takes what is due at `now`, as the program writes it.
Bytes TakeDue(TransmitQueue& queue, Time now) {
  const std::size_t n = queue.DueCount(now);
  Bytes taken(queue.Head(), queue.Head() + n);
  queue.Consume(n);
  return taken;
}

TEST(TransmitQueue, UnpacedSegmentsAreDueWholeAfterTheirPause) {
  TransmitQueue queue;
  EXPECT_FALSE(queue.NextDue().has_value());
  queue.Enqueue({Segment{0, {1, 2, 3}}, Segment{5, {4, 5}}}, kT0);
  EXPECT_EQ(queue.NextDue(), kT0);
  EXPECT_EQ(TakeDue(queue, kT0), (Bytes{1, 2, 3}));
  EXPECT_EQ(queue.NextDue(), kT0 + milliseconds(5));
  EXPECT_EQ(queue.DueCount(kT0 + milliseconds(5) - nanoseconds(1)), 0u);
  EXPECT_EQ(TakeDue(queue, kT0 + milliseconds(5)), (Bytes{4, 5}));
  EXPECT_TRUE(queue.Empty());
}

TEST(TransmitQueue, PacedBytesFollowAbsoluteDeadlines) {
  TransmitQueue queue(Pace{10, 9600});
  queue.Enqueue({Segment{0, Bytes(100, 0x30)}}, kT0);
  // Byte i is due when its last bit is through: start + (i + 1) * 10 / 9600 s, computed
  // from the start, not from the previous write, so a late wake-up catches up instead of
  // shifting the rest.
  EXPECT_EQ(queue.DueCount(kT0), 0u) << "the first character is still on the line";
  EXPECT_EQ(queue.NextDue(), kT0 + kCharTime);
  EXPECT_EQ(queue.DueCount(kT0 + kCharTime - nanoseconds(1)), 0u);
  EXPECT_EQ(queue.DueCount(kT0 + kCharTime), 1u);
  queue.Consume(1);
  EXPECT_EQ(queue.NextDue(), kT0 + nanoseconds(2'083'333));
  const Time late = kT0 + milliseconds(10);  // woke up late: bytes 1..8 are due
  EXPECT_EQ(queue.DueCount(late), 8u);
  queue.Consume(8);
  EXPECT_EQ(queue.NextDue(), kT0 + nanoseconds(10'416'666));
  // The 96th character is through at 100 ms exactly: no rounding error builds up.
  queue.Consume(86);
  EXPECT_EQ(queue.NextDue(), kT0 + milliseconds(100));
}

TEST(TransmitQueue, PausesCountFromTheEndOfThePreviousSegment) {
  TransmitQueue queue(Pace{10, 9600});
  queue.Enqueue({Segment{0, Bytes(3, 1)}, Segment{2, Bytes(2, 2)}}, kT0);
  EXPECT_EQ(queue.DueCount(kT0 + milliseconds(4)), 3u) << "the second segment is paused";
  queue.Consume(3);
  // Three characters take 3.125 ms, then the 2 ms pause, then one character.
  EXPECT_EQ(queue.NextDue(), kT0 + nanoseconds(5'125'000) + kCharTime);
  // An answer queued while the line is busy waits for the line (two more characters,
  // until 7.208333 ms), then for its own pause.
  queue.Enqueue({Segment{1, Bytes{9}}}, kT0);
  queue.Consume(2);
  EXPECT_EQ(queue.NextDue(), kT0 + nanoseconds(8'208'333) + kCharTime);
}

TEST(TransmitQueue, AnIdleLineStartsTheDelayAtEnqueueTime) {
  TransmitQueue queue;
  queue.Enqueue({Segment{0, {1}}}, kT0);
  TakeDue(queue, kT0);
  queue.Enqueue({Segment{30, {2}}}, kT0 + milliseconds(100));
  EXPECT_EQ(queue.NextDue(), kT0 + milliseconds(130));
}

TEST(TransmitQueue, PartialWritesKeepTheRestQueued) {
  TransmitQueue queue;
  queue.Enqueue({Segment{0, {1, 2, 3, 4}}, Segment{0, {5}}}, kT0);
  EXPECT_EQ(queue.DueCount(kT0), 4u) << "due bytes come from one segment at a time";
  queue.Consume(3);
  EXPECT_EQ(TakeDue(queue, kT0), Bytes{4});
  EXPECT_EQ(TakeDue(queue, kT0), Bytes{5});
  EXPECT_TRUE(queue.Empty());
}

}  // namespace
