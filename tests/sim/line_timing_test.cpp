// A real line's timing: the ranges of the device's answer time and their seeded draws,
// the ticks of the bursts, the pairing of each answer with the master's next byte, and
// how the engine and the send schedule carry them.

#include "line_timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "engine.h"
#include "transmit_queue.h"

namespace {

using namespace tq8031sim;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Time = BurstClock::TimePoint;

// An hour past the clock's epoch, so that a test can step back from it, as with kT0 - 1 ms, and
// still hold an ordinary positive time.
const Time kT0 = Time(std::chrono::hours(1));

// The text is in milliseconds and the expected bounds in whole nanoseconds: 0.5 in the text is
// 500'000 here.
struct RangeCase {
  const char* text;
  std::uint64_t min_ns;
  std::uint64_t max_ns;
};

// GoogleTest finds PrintTo by argument-dependent lookup and prints the text in failure messages
// instead of the struct's raw bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.text; }

class DelayRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(DelayRanges, AreReadInMillisecondsWithFractions) {
  std::string error;
  // The last case ends at 10000, the same number that is passed here, and must still be accepted.
  const auto range = ParseDelayRange(GetParam().text, 10000, error);
  // An assertion and not an expectation, because the next lines dereference the range; on a
  // refusal the parser's own text is shown.
  ASSERT_TRUE(range) << error;
  EXPECT_EQ(range->min_ns, GetParam().min_ns);
  EXPECT_EQ(range->max_ns, GetParam().max_ns);
}

// The fractions go down to six places, one nanosecond: 0.000001 ms is 1. Equal bounds, as in
// 2.25-2.25, are a valid range, and 9'999'999'999 needs more than 32 bits and shows up a rounding
// error in its last digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, DelayRanges,
    ::testing::Values(RangeCase{"0-3", 0, 3'000'000}, RangeCase{"0.5-10", 500'000, 10'000'000},
                      RangeCase{"2.25-2.25", 2'250'000, 2'250'000},
                      RangeCase{"0.000001-0.000002", 1, 2},
                      RangeCase{"9999.999999-10000", 9'999'999'999, 10'000'000'000}));

// Draws of a range: the same seed gives the same sequence, every draw lies in the range,
// and the draws cover it (1000 uniform draws leave no tenth of the range at either end
// empty but with a chance of 0.9^1000).
struct DrawCase {
  std::uint64_t min_ns;
  std::uint64_t max_ns;
  std::uint64_t seed;
};

void PrintTo(const DrawCase& c, std::ostream* os) {
  *os << c.min_ns << ".." << c.max_ns << " seed " << c.seed;
}

class AnswerDelayDraws : public ::testing::TestWithParam<DrawCase> {};

// Each call builds a fresh AnswerDelays, so the result depends on nothing but the range and the
// seed. The seed is a parameter of its own, so that a test can draw from the same range with
// another one.
std::vector<std::int64_t> Draws(const DrawCase& c, std::uint64_t seed, int count) {
  AnswerDelays delays(DelayRange{c.min_ns, c.max_ns}, seed);
  std::vector<std::int64_t> out;
  for (int i = 0; i < count; ++i) out.push_back(delays.Next().count());
  return out;
}

TEST_P(AnswerDelayDraws, AreReproducibleWithinTheRangeAndCoverIt) {
  const DrawCase c = GetParam();
  const auto draws = Draws(c, c.seed, 1000);
  EXPECT_EQ(draws, Draws(c, c.seed, 1000)) << "same seed, same sequence";
  // The sum is taken in 64 bits, so the last case goes on to 4294967296 here and does not wrap to
  // 0.
  EXPECT_NE(draws, Draws(c, c.seed + 1, 1000)) << "another seed, another sequence";
  const auto [low, high] = std::minmax_element(draws.begin(), draws.end());
  EXPECT_GE(*low, static_cast<std::int64_t>(c.min_ns));
  EXPECT_LE(*high, static_cast<std::int64_t>(c.max_ns));
  // For 1'000'000..1'000'100 a tenth is 10 ns: the least draw must lie below 1'000'010 and the
  // greatest above 1'000'090.
  const auto tenth = static_cast<std::int64_t>((c.max_ns - c.min_ns) / 10);
  EXPECT_LT(*low, static_cast<std::int64_t>(c.min_ns) + tenth);
  EXPECT_GT(*high, static_cast<std::int64_t>(c.max_ns) - tenth);
}

// The spans run from 100 ns to 10 s, the latter past 32 bits in nanoseconds, and the seeds include
// 0 and the largest 32-bit value.
INSTANTIATE_TEST_SUITE_P(Cases, AnswerDelayDraws,
                         ::testing::Values(DrawCase{0, 3'000'000, 1},
                                           DrawCase{500'000, 10'000'000, 7},
                                           DrawCase{1'000'000, 1'000'100, 0},
                                           DrawCase{0, 10'000'000'000, 4294967295u}));

// Kept apart from the cases above because a tenth of an empty span is 0, and no draw could then be
// strictly below the minimum as the coverage check asks.
TEST(AnswerDelayDraws, AnEmptySpanGivesItsOneValue) {
  AnswerDelays delays(DelayRange{2'500'000, 2'500'000}, 3);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(delays.Next(), nanoseconds(2'500'000));
}

// All three fields are distances from the clock's origin; the loop adds kT0 to the first and
// subtracts it from the results.
struct TickCase {
  nanoseconds since_origin;
  nanoseconds at_or_after;
  nanoseconds at_or_before;
};

TEST(BurstClock, TicksEveryPeriodFromItsOrigin) {
  const BurstClock clock(kT0, milliseconds(4));
  // With a period of 4 ms, 3.999 ms rounds up to 4 and down to 0, while exactly 4 ms is its own
  // tick in both directions. The last row, 1 ns past the thousandth tick, shows that the ticks do
  // not wander from the origin.
  const TickCase cases[] = {
      {nanoseconds(0), milliseconds(0), milliseconds(0)},
      {nanoseconds(1), milliseconds(4), milliseconds(0)},
      {microseconds(3999), milliseconds(4), milliseconds(0)},
      {milliseconds(4), milliseconds(4), milliseconds(4)},
      {microseconds(7900), milliseconds(8), milliseconds(4)},
      {milliseconds(4000) + nanoseconds(1), milliseconds(4004), milliseconds(4000)},
  };
  for (const TickCase& c : cases) {
    SCOPED_TRACE(c.since_origin.count());
    EXPECT_EQ(clock.TickAtOrAfter(kT0 + c.since_origin) - kT0, c.at_or_after);
    EXPECT_EQ(clock.TickAtOrBefore(kT0 + c.since_origin) - kT0, c.at_or_before);
  }
  EXPECT_EQ(clock.TickAtOrAfter(kT0 - milliseconds(1)), kT0) << "the first tick is the origin";
  // Before the origin the offset is negative, and a truncating division would turn -1 ms / 4 ms
  // into 0 and name kT0, which is still to come. The result must lie earlier than the time asked
  // about, so that nothing counts as already let out.
  EXPECT_LT(clock.TickAtOrBefore(kT0 - milliseconds(1)), kT0 - milliseconds(1))
      << "nothing goes out before the first tick";
}

// An answer's end is kept until the next byte from the master and handed out once. A byte that
// finds no end waiting gives no pair, which covers both the very first request and the later bytes
// of a request already paired.
TEST(ExchangeTimer, PairsEachAnswerWithTheMastersNextByte) {
  ExchangeTimer timer;
  EXPECT_FALSE(timer.RequestArrived(50)) << "no answer yet";
  timer.AnswerEnded(100);
  const auto first = timer.RequestArrived(150);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->answer_end_ns, 100);
  EXPECT_EQ(first->next_request_ns, 150);
  EXPECT_FALSE(timer.RequestArrived(160)) << "the rest of the request is no new exchange";
  timer.AnswerEnded(200);
  // No byte came between the two answers, so the end at 250 takes the place of the one at 200,
  // which is never paired.
  timer.AnswerEnded(250);
  const auto second = timer.RequestArrived(300);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->answer_end_ns, 250) << "the master's byte follows the later answer";
  EXPECT_EQ(second->next_request_ns, 300);
}

TEST(TransmitQueue, ConsumeCountsTheAnswersWhoseLastByteWentOut) {
  TransmitQueue queue;
  queue.Enqueue({Segment{0, {1, 2}}, Segment{0, {3}}}, kT0);  // one answer in two chunks
  queue.Enqueue({Segment{0, {4}}}, kT0);
  queue.Enqueue({Segment{0, {5}}}, kT0);
  // The argument counts bytes, the result counts answers. The bytes lie as 1 2 | 3 | 4 | 5: taking
  // two ends only a chunk, taking byte 3 ends the first answer, and taking 4 and 5 ends two more.
  EXPECT_EQ(queue.Consume(2), 0u) << "the first chunk does not end its answer";
  EXPECT_EQ(queue.Consume(1), 1u);
  EXPECT_EQ(queue.Consume(2), 2u);
  EXPECT_TRUE(queue.Empty());
}

TEST(TransmitQueue, TheAnswerDelayComesBeforeTheSegmentsPause) {
  TransmitQueue queue;
  // The first segment waits 1.5 ms of answer delay plus its own pause of 2 ms, so it is due at 3.5
  // ms and not a microsecond sooner.
  queue.Enqueue({Segment{2, {1}, microseconds(1500)}, Segment{1, {2}}}, kT0);
  EXPECT_EQ(queue.NextDue(), kT0 + microseconds(3500));
  EXPECT_EQ(queue.DueCount(kT0 + microseconds(3499)), 0u);
  EXPECT_EQ(queue.DueCount(kT0 + microseconds(3500)), 1u);
  // The second chunk's time shows only once the first is consumed: 1 ms after the first was due,
  // 3.5 + 1 = 4.5 ms.
  queue.Consume(1);
  EXPECT_EQ(queue.NextDue(), kT0 + microseconds(4500)) << "the chunk's gap alone";
}

TEST(TransmitQueue, CopyDueTakesEverySegmentDueAtOnce) {
  TransmitQueue queue;
  queue.Enqueue({Segment{0, {1, 2}}, Segment{0, {3}}, Segment{5, {4}}}, kT0);
  // Larger than the four bytes queued, so the due times and not the room limit the first copy.
  std::uint8_t out[8] = {};
  ASSERT_EQ(queue.CopyDue(kT0, out, sizeof out), 3u) << "the third waits for its pause";
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{1, 2, 3}));
  // Copying takes nothing out of the queue: this call starts again at byte 1, and the next one at
  // 5 ms still finds all four. Only Consume removes bytes, and it returns 1 below because the
  // three segments are one answer.
  EXPECT_EQ(queue.CopyDue(kT0, out, 2), 2u) << "no more than the room";
  EXPECT_EQ(queue.CopyDue(kT0 + milliseconds(5), out, sizeof out), 4u);
  EXPECT_EQ(queue.Consume(4), 1u);
}

TEST(TransmitQueue, CopyDueKeepsAPacedLinesWireTime) {
  const Pace pace{10, 9600};  // 1.0417 ms a character
  TransmitQueue queue(pace);
  queue.Enqueue({Segment{0, {1, 2, 3, 4}}}, kT0);
  std::uint8_t out[8] = {};
  // The characters end at 1.04, 2.08, 3.13 and 4.17 ms. At 2.1 ms two are through, and at 4.2 ms
  // the fourth has just ended, so a byte counts as due only when its last bit has passed.
  EXPECT_EQ(queue.CopyDue(kT0 + microseconds(2100), out, sizeof out), 2u);
  EXPECT_EQ(queue.CopyDue(kT0 + microseconds(4200), out, sizeof out), 4u);
}

// The answer delay goes before every answer, the same occasions as the delay fault's,
// once per answer (on its first chunk), and the same seed gives the same delays.
std::vector<std::int64_t> AnswerDelaysOfAnExchange(std::uint64_t seed) {
  EngineConfig config;
  config.answer_delay = DelayRange{1'000'000, 2'000'000};
  config.answer_delay_seed = seed;
  // Chunking is forced so that a long answer falls into several segments; without it there would
  // be no later segment on which to check for a zero delay.
  config.faults.chunk_size = 8;
  config.faults[Fault::kChunk] = Trigger::Always();
  Engine engine(config);
  engine.AddDevice(5, RegisterStore::FromPattern(1, 5));
  const std::uint8_t a = AddressChar(5);
  std::vector<std::int64_t> delays;
  // Feeds one request, records the delay of the answer's first segment and requires zero on the
  // rest. The text only labels failure messages.
  const auto take = [&](const Bytes& request, const char* what) {
    const auto& segments = engine.Feed(request);
    EXPECT_FALSE(segments.empty()) << what;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i == 0) {
        delays.push_back(segments[i].answer_delay.count());
      } else {
        EXPECT_EQ(segments[i].answer_delay.count(), 0) << what << " chunk " << i;
      }
    }
  };
  // A poll goes before each read or write, so three exchanges give six answers: three handshakes,
  // a data reply, an ACK and a NAK. The tests below count on that number.
  take(BuildPoll(a), "handshake");
  take(BuildReadRequest(a, 5, 1, 14), "data reply");
  take(BuildPoll(a), "handshake");
  take(BuildWriteRequest(a, 16, 0, 1), "ACK");
  take(BuildPoll(a), "handshake");
  take(BuildReadRequest(a, 7, 0, 1), "NAK");
  return delays;
}

TEST(EngineAnswerDelay, EveryAnswerGetsOneDrawnDelayReproducibly) {
  const auto delays = AnswerDelaysOfAnExchange(7);
  ASSERT_EQ(delays.size(), 6u);
  for (std::int64_t d : delays) {
    // Both bounds are part of the range, so a draw may equal either.
    EXPECT_GE(d, 1'000'000);
    EXPECT_LE(d, 2'000'000);
  }
  EXPECT_EQ(delays, AnswerDelaysOfAnExchange(7));
  // Six draws from a million possible values leave practically no room for two seeds to agree by
  // chance.
  EXPECT_NE(delays, AnswerDelaysOfAnExchange(8));
}

// With a default configuration nothing is chunked or delayed: the handshake comes as one segment
// with a zero delay.
TEST(EngineAnswerDelay, APerfectLineHasNone) {
  Engine engine;
  engine.AddDevice(5, RegisterStore::FromPattern(1, 5));
  const auto& segments = engine.Feed(BuildPoll(AddressChar(5)));
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].answer_delay.count(), 0);
}

}  // namespace
