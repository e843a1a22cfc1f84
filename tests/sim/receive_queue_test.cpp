// Receive pacing, checked on a made-up clock: each byte of the master's is handed over
// one character time after it arrived or after the byte before it, whichever is later.

#include "receive_queue.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

using namespace tq8031sim;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Time = ReceiveQueue::TimePoint;

const Time kT0 = Time(std::chrono::hours(1));
// Ten bits at 9600 baud.
const nanoseconds kCharTime(1'041'666);

// Takes every byte due at `now`, with its delivery time.
std::vector<ReceiveQueue::Delivery> TakeAll(ReceiveQueue& queue, Time now) {
  std::vector<ReceiveQueue::Delivery> taken;
  while (const auto d = queue.TakeDue(now)) taken.push_back(*d);
  return taken;
}

// Offsets from kT0 at which the bytes of the arrivals are delivered.
struct Arrival {
  nanoseconds at;
  std::size_t count;
};

struct PacingCase {
  const char* name;
  Pace pace;
  std::vector<Arrival> arrivals;
  std::vector<nanoseconds> deliveries;  // one per byte, in order
};

void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

class ReceivePacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P(ReceivePacing, DeliversEachByteOnItsDeadline) {
  const PacingCase& c = GetParam();
  ReceiveQueue queue(c.pace);
  // Arrivals are fed as time passes, and the queue is emptied at every deadline, the
  // way the program's loop runs it.
  std::vector<nanoseconds> got;
  std::size_t next_arrival = 0;
  for (int guard = 0; guard < 10000; ++guard) {
    const auto due = queue.NextDue();
    if (next_arrival == c.arrivals.size() && !due) break;
    const bool arrival_first =
        next_arrival < c.arrivals.size() && (!due || kT0 + c.arrivals[next_arrival].at <= *due);
    if (arrival_first) {
      const Arrival& a = c.arrivals[next_arrival++];
      const std::vector<std::uint8_t> bytes(a.count, 0x41);
      queue.Arrive(bytes.data(), bytes.size(), kT0 + a.at);
      continue;
    }
    EXPECT_FALSE(queue.TakeDue(*due - nanoseconds(1)).has_value()) << "not before its deadline";
    for (const auto& d : TakeAll(queue, *due)) got.push_back(d.due - kT0);
  }
  EXPECT_EQ(got, c.deliveries);
  EXPECT_TRUE(queue.Empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceivePacing,
    ::testing::Values(
        PacingCase{"OneByteTakesOneCharacterTime", {10, 9600}, {{nanoseconds(0), 1}}, {kCharTime}},
        // Bytes written at once leave the line one after another; the deadlines come
        // from the run's start, so 96 characters end at exactly 100 ms.
        PacingCase{"ABurstIsSpreadOverTheLine",
                   {10, 9600},
                   {{nanoseconds(0), 96}},
                   [] {
                     std::vector<nanoseconds> d;
                     for (std::int64_t k = 1; k <= 96; ++k) {
                       d.push_back(nanoseconds(k * 1'000'000'000 * 10 / 9600));
                     }
                     return d;
                   }()},
        // The second byte arrives while the first is still on the line: it waits for it.
        PacingCase{"AByteArrivingEarlyWaitsForThePreviousOne",
                   {10, 9600},
                   {{nanoseconds(0), 1}, {microseconds(500), 1}},
                   {kCharTime, nanoseconds(2'083'333)}},
        // After a quiet spell a byte counts from its own arrival, not the old run.
        PacingCase{"AByteAfterAQuietLineCountsFromItsArrival",
                   {10, 9600},
                   {{nanoseconds(0), 2}, {milliseconds(5), 1}},
                   {kCharTime, nanoseconds(2'083'333), milliseconds(5) + kCharTime}},
        // Arriving exactly when the previous byte is delivered: max() of equal times.
        PacingCase{"AnArrivalOnTheDeliveryStartsANewRun",
                   {10, 9600},
                   {{nanoseconds(0), 1}, {kCharTime, 1}},
                   {kCharTime, 2 * kCharTime}},
        // 11 bits (8 data, parity) at 1200 baud: 9.1666 ms per character.
        PacingCase{"OtherLineSettings",
                   {11, 1200},
                   {{nanoseconds(0), 3}},
                   {nanoseconds(9'166'666), nanoseconds(18'333'333), nanoseconds(27'500'000)}}),
    [](const ::testing::TestParamInfo<PacingCase>& p) { return std::string(p.param.name); });

TEST(ReceiveQueue, UnpacedBytesAreDueAtTheirArrivalInOrder) {
  ReceiveQueue queue;
  const std::uint8_t first[] = {1, 2, 3};
  const std::uint8_t second[] = {4};
  queue.Arrive(first, 3, kT0);
  queue.Arrive(second, 1, kT0 + microseconds(7));
  EXPECT_EQ(queue.NextDue(), kT0);
  std::vector<std::uint8_t> bytes;
  for (const auto& d : TakeAll(queue, kT0)) bytes.push_back(d.byte);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(queue.NextDue(), kT0 + microseconds(7));
  const auto last = queue.TakeDue(kT0 + microseconds(7));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->byte, 4);
  EXPECT_EQ(last->due, kT0 + microseconds(7));
  EXPECT_FALSE(queue.NextDue().has_value());
}

TEST(ReceiveQueue, ALateWakeUpHandsOverEveryDueByteWithItsOwnDeadline) {
  ReceiveQueue queue(Pace{10, 9600});
  const std::vector<std::uint8_t> bytes = {10, 11, 12, 13, 14};
  queue.Arrive(bytes.data(), bytes.size(), kT0);
  const auto taken = TakeAll(queue, kT0 + milliseconds(3));  // 2.88 characters
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].byte, 10);
  EXPECT_EQ(taken[1].byte, 11);
  EXPECT_EQ(taken[1].due, kT0 + nanoseconds(2'083'333)) << "its deadline, not the wake-up";
  EXPECT_EQ(queue.NextDue(), kT0 + nanoseconds(3'125'000));
}

TEST(ReceiveQueue, AFullQueueTakesNoMore) {
  ReceiveQueue queue(Pace{10, 9600}, 4);
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(queue.Room(), 4u);
  queue.Arrive(bytes.data(), 3, kT0);
  EXPECT_EQ(queue.Room(), 1u);
  queue.Arrive(bytes.data() + 3, 3, kT0);  // only byte 4 fits
  EXPECT_EQ(queue.Room(), 0u);
  std::vector<std::uint8_t> got;
  for (const auto& d : TakeAll(queue, kT0 + milliseconds(100))) got.push_back(d.byte);
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(queue.Room(), 4u);
}

}  // namespace
