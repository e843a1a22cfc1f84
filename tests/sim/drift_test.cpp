// Drifting registers: their text form, the value of each kind at a given time (worked out
// by hand, the walk's from splitmix64 computed apart from the simulator), how a value is
// laid over its registers, and an engine answering with the value at the time it is read.

#include "drift.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine.h"
#include "sim_test_util.h"

namespace {

using namespace tq8031sim;
using std::chrono::milliseconds;

// Checks drifting registers from their text to the bytes on the line. Parsed turns a rule's text
// into a DriftRule; the value functions then give its value at a time in milliseconds, which
// tables compare with numbers worked out beforehand. Above them, Drifter writes those values into
// a RegisterStore, and Engine answers reads with the values for the elapsed time it was last told.
// Walk is an object that is asked for one time after another, so its tests also go back to earlier
// times. The last test holds an engine quiet and checks that it answers and stores nothing.
DriftRule Parsed(const std::string& text) {
  std::string error;
  const auto rule = ParseDrift(text, error);
  EXPECT_TRUE(rule.has_value()) << text << ": " << error;
  return rule.value_or(DriftRule{});
}

struct GoodDrift {
  const char* text;
  unsigned area, first, width;
  DriftKind kind;
  std::uint64_t a, b, c;  // ramp, walk: step, min, max; sine: period, amplitude, centre
  bool bounce;
};

// The rows include values at the limits: one to four registers, a step of 0, min equal to max, and
// a centre and amplitude of 0. An explicit wrap gives the same rule as leaving it out, so bounce
// stays false for it.
TEST(DriftText, ReadsEveryKindAndWidth) {
  const GoodDrift cases[] = {
      {"5:6:ramp:10:0:255", 5, 6, 1, DriftKind::kRamp, 10, 0, 255, false},
      {"5:6-7:ramp:10:0:1000:bounce", 5, 6, 2, DriftKind::kRamp, 10, 0, 1000, true},
      {"16:0:ramp:1:3:9:wrap", 16, 0, 1, DriftKind::kRamp, 1, 3, 9, false},
      {"11:252-255:walk:1000000:0:4294967295", 11, 252, 4, DriftKind::kWalk, 1000000, 0,
       4294967295u, false},
      {"12:3:walk:0:7:7", 12, 3, 1, DriftKind::kWalk, 0, 7, 7, false},
      {"6:0-2:sine:60:100:16777000", 6, 0, 3, DriftKind::kSine, 60, 100, 16777000, false},
      {"5:9:sine:1:0:0", 5, 9, 1, DriftKind::kSine, 1, 0, 0, false},
  };
  for (const GoodDrift& c : cases) {
    SCOPED_TRACE(c.text);
    const DriftRule s = Parsed(c.text);
    EXPECT_EQ(s.area, c.area);
    EXPECT_EQ(s.first, c.first);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.kind, c.kind);
    if (c.kind == DriftKind::kSine) {
      EXPECT_EQ(s.period_s, c.a);
      EXPECT_EQ(s.amplitude, c.b);
      EXPECT_EQ(s.centre, c.c);
    } else {
      EXPECT_EQ(s.step, c.a);
      EXPECT_EQ(s.min, c.b);
      EXPECT_EQ(s.max, c.c);
      EXPECT_EQ(s.bounce, c.bounce);
    }
  }
}

// In 5:-1 the dash is read as the range sign, so the first register is the empty text before it. A
// sine must stay in range on both sides: 100 - 101 is below 0 and 250 + 10 is above 255. The
// amplitude 2^64 - 1 must be refused although 0 minus it wraps to 1 in unsigned 64-bit arithmetic.
TEST(DriftText, RefusesBadTextNamingThePart) {
  const char* cases[][2] = {
      {"", "AREA:REGISTER:KIND:ARGS"},
      {"5:6", "AREA:REGISTER:KIND:ARGS"},
      {"7:6:ramp:1:0:9", "area '7'"},
      {"x:6:ramp:1:0:9", "area 'x'"},
      {"5:256:ramp:1:0:9", "register '256'"},
      {"5:-1:ramp:1:0:9", "register ''"},
      {"5:7-6:ramp:1:0:9", "registers '7-6'"},
      {"5:6-10:ramp:1:0:9", "registers '6-10'"},
      {"5:254-256:ramp:1:0:9", "register '256'"},
      {"5:6:jump:1:0:9", "'jump' is not a kind"},
      {"5:6:ramp:1:0", "a ramp is"},
      {"5:6:ramp:1:0:9:up", "'up' is neither wrap nor bounce"},
      {"5:6:ramp:1000001:0:9", "step '1000001'"},
      {"5:6:ramp:1:0:256", "max '256'"},
      {"5:6-7:ramp:1:0:65536", "max '65536'"},
      {"5:6:ramp:1:9:3", "max 3 is below min 9"},
      {"5:6:ramp:+1:0:9", "step '+1'"},
      {"5:6:walk:1:0:9:wrap", "a walk is"},
      {"5:6:walk:1:-2:9", "min '-2'"},
      {"5:6:sine:0:10:100", "period '0'"},
      {"5:6:sine:60:10", "a sine is"},
      {"5:6:sine:60:101:100", "leaves 0..255"},
      {"5:6:sine:60:10:250", "leaves 0..255"},
      {"5:6:sine:60:18446744073709551615:0", "amplitude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    std::string error;
    EXPECT_FALSE(ParseDrift(c[0], error).has_value());
    EXPECT_NE(error.find(c[1]), std::string::npos) << error;
  }
}

// Neighbours (5:6-7 and 5:8) and equal register numbers in different areas do not overlap, and the
// result is an empty text. 5:6-7 and 5:4-7 share 6 and 7; the message names the lower one, and the
// space after it in the search keeps a longer number such as 5:60 from matching.
TEST(DriftText, TwoDriftsOverOneRegisterAreNamed) {
  EXPECT_EQ(OverlapError(
                {Parsed("5:6-7:ramp:1:0:9"), Parsed("5:8:ramp:1:0:9"), Parsed("11:7:ramp:1:0:9")}),
            "");
  const std::string error = OverlapError({Parsed("5:6-7:ramp:1:0:9"), Parsed("5:4-7:walk:1:0:9")});
  EXPECT_NE(error.find("register 5:6 "), std::string::npos) << error;
}

struct At {
  std::uint64_t ms;
  std::uint64_t value;
};

// Takes the value function as a pointer, so one helper serves RampValue and SineValue. The rule is
// parsed once, and a failing row does not stop the rest.
void ExpectValues(const char* text, std::uint64_t (*value)(const DriftRule&, std::uint64_t),
                  const std::vector<At>& table) {
  const DriftRule rule = Parsed(text);
  for (const At& at : table) {
    EXPECT_EQ(value(rule, at.ms), at.value) << text << " at " << at.ms << " ms";
  }
}

TEST(DriftValue, RampMovesWithTimeAndWraps) {
  // Ten steps a second over 0..99: one step every 100 ms, back to 0 after 10 s.
  ExpectValues("5:0:ramp:10:0:99", RampValue,
               {{0, 0}, {99, 0}, {100, 1}, {1000, 10}, {9999, 99}, {10000, 0}, {10100, 1}});
  // 20 to 29 is ten values, so the ramp wraps every ten steps: 1500 ms is 15 steps, 15 mod 10 = 5,
  // value 25.
  ExpectValues("5:0:ramp:10:20:29", RampValue, {{0, 20}, {900, 29}, {1000, 20}, {1500, 25}});
  ExpectValues("5:0:ramp:0:20:29", RampValue, {{0, 20}, {123456, 20}});
  ExpectValues("5:0:ramp:5:7:7", RampValue, {{0, 7}, {123456, 7}});
}

TEST(DriftValue, RampBouncesBetweenItsEnds) {
  ExpectValues("5:0:ramp:1:0:3:bounce", RampValue,
               {{0, 0},
                {1000, 1},
                {2000, 2},
                {3000, 3},
                {3999, 3},
                {4000, 2},
                {5000, 1},
                {6000, 0},
                {7000, 1}});
  ExpectValues("5:0:ramp:2:10:12:bounce", RampValue,
               {{0, 10}, {500, 11}, {1000, 12}, {1500, 11}, {2000, 10}});
}

TEST(DriftValue, AWideFastRampStaysRightAfterCenturies) {
  // 10^6 steps a second for 2 * 10^10 s (2 * 10^13 ms) is 2 * 10^16 steps: the time in ms
  // times the step would pass 2^64. Over the bounce's cycle of 2 (2^32 - 1) steps that
  // is 3 754 495 460 steps in, on the way up.
  ExpectValues("5:0-3:ramp:1000000:0:4294967295:bounce", RampValue,
               {{20000000000000ull, 3754495460ull}});
  // Wrapping over 2^32 values: 10^6 * 4295 s = 4 295 000 000 steps, 32 704 past the wrap.
  ExpectValues("5:0-3:ramp:1000000:0:4294967295", RampValue, {{4295000ull, 32704}});
}

// The last row is one year plus 75 s. A year of 31,536,000 s is a whole number of 100 s periods,
// so it must give the same 50 as the row for 75 s.
TEST(DriftValue, SineFollowsItsPeriod) {
  // 100 s period, amplitude 100 around 150; sin(45 deg) * 100 = 70.7 rounds to 71.
  ExpectValues("5:0:sine:100:100:150", SineValue,
               {{0, 150},
                {12500, 221},
                {25000, 250},
                {37500, 221},
                {50000, 150},
                {62500, 79},
                {75000, 50},
                {100000, 150},
                {125000, 250},
                {31536000000ull + 75000, 50}});
  ExpectValues("5:0:sine:1:0:9", SineValue, {{0, 9}, {250, 9}});
}

TEST(DriftValue, WalkIsTheSeededSequence) {
  // splitmix64 from 1 << 32 | 5 << 16 | 11 << 8 | 3 (seed 1, bus 5, area 11, register 3),
  // each output mod 5 minus 2, from the middle of 20..80.
  const DriftRule rule = Parsed("11:3:walk:2:20:80");
  const std::uint64_t key = WalkKey(1, 5, rule);
  EXPECT_EQ(key, 0x1'0005'0B03ull);
  const std::vector<std::uint64_t> seed1 = {50, 51, 50, 52, 53, 51, 50, 49, 51, 49, 49};
  Walk walk(rule, key);
  for (std::size_t s = 0; s < seed1.size(); ++s) {
    // Asking at the last millisecond of a second shows that the value holds for the whole second.
    EXPECT_EQ(walk.ValueAt(s * 1000 + 999), seed1[s]) << "second " << s;
  }
  // An earlier time starts over and gives the same values; another seed another walk.
  EXPECT_EQ(walk.ValueAt(2000), 50u);
  EXPECT_EQ(walk.ValueAt(4000), 53u);
  const std::vector<std::uint64_t> seed2 = {50, 51, 52, 53, 55, 55, 57, 59, 58, 58, 60};
  Walk other(rule, WalkKey(2, 5, rule));
  // Jumping straight to second 10 must give what stepping through the seconds before it would; the
  // next call goes back to second 3.
  EXPECT_EQ(other.ValueAt(10000), seed2[10]);
  EXPECT_EQ(other.ValueAt(3500), seed2[3]);
  // Steps of up to 40 meet both ends and are held there.
  const std::vector<std::uint64_t> wide = {50, 33, 20, 46, 80, 80, 80, 61, 66, 80, 46};
  const DriftRule big = Parsed("11:3:walk:40:20:80");
  Walk far(big, WalkKey(1, 5, big));
  for (std::size_t s = 0; s < wide.size(); ++s) {
    EXPECT_EQ(far.ValueAt(s * 1000), wide[s]) << "second " << s;
  }
}

TEST(DriftValue, WalkStaysWithinItsBoundsAndStep) {
  const DriftRule rule = Parsed("5:0-1:walk:300:1000:2000");
  Walk walk(rule, WalkKey(9, 1, rule));
  std::uint64_t before = walk.ValueAt(0);
  EXPECT_EQ(before, 1500u);
  bool moved = false;
  for (std::uint64_t s = 1; s <= 500; ++s) {
    const std::uint64_t now = walk.ValueAt(s * 1000);
    EXPECT_GE(now, 1000u);
    EXPECT_LE(now, 2000u);
    EXPECT_LE(now > before ? now - before : before - now, 300u) << "second " << s;
    // Without this, a walk that stood still at 1500 would pass the bounds and step checks.
    moved = moved || now != before;
    before = now;
  }
  EXPECT_TRUE(moved);
}

TEST(Drifter, LaysAValueOverItsRegistersMostSignificantFirst) {
  RegisterStore registers;
  // Registers 5 and 8 lie on either side of the driven pair 6-7; their marks show that nothing
  // beside it is written.
  registers.Set(5, 5, 0xAA);
  registers.Set(5, 8, 0xBB);
  Drifter drifter({Parsed("5:6-7:ramp:1:0:65535"), Parsed("11:0-2:ramp:1000:0:16777215"),
                   Parsed("16:0:ramp:1:0:255")},
                  1, 5);
  drifter.Apply(registers, milliseconds(300000));  // 300 = 0x012C; 300000 = 0x0493E0
  EXPECT_EQ(simtest::ToHex(*registers.ReadRange(5, 5, 4)), "AA 01 2C BB");
  EXPECT_EQ(simtest::ToHex(*registers.ReadRange(11, 0, 4)), "04 93 E0 00");
  // One register holds 0..255, so after 300 steps the ramp has wrapped once and stands at 44.
  EXPECT_EQ(*registers.Get(16, 0), 300 % 256);
  drifter.Apply(registers, milliseconds(-5));  // before the start is the start
  EXPECT_EQ(simtest::ToHex(*registers.ReadRange(5, 5, 4)), "AA 00 00 BB");
}

// The engine reads a drifting register at the time it is told, however often it is read.
TEST(EngineDrift, AReadCarriesTheValueAtItsTime) {
  Engine engine;
  ASSERT_TRUE(
      engine.AddDevice(5, RegisterStore{}, Drifter({Parsed("5:1-2:ramp:2:0:65535")}, 1, 5)));
  const std::uint8_t a = AddressChar(5);
  // Sets the time first, then runs a poll and a read, as a read is answered only after a
  // handshake. The block starts at register 0 and takes four, so the undriven neighbours 0 and 3
  // are seen too.
  const auto read_at = [&](std::int64_t ms) {
    engine.SetElapsed(milliseconds(ms));
    engine.Feed(BuildPoll(a));
    const auto reply =
        simtest::DecodeDataReply(simtest::Joined(engine.Feed(BuildReadRequest(a, 5, 0, 4))));
    return reply ? simtest::ToHex(reply->data) : std::string("no reply");
  };
  // Two steps a second is one every 500 ms, so 499 ms still gives 0; 200000 ms gives 400 = 0x0190.
  // The repeated 500 shows that reading does not move the value, and the last row that time may go
  // back.
  const struct {
    std::int64_t ms;
    const char* data;
  } table[] = {{0, "00 00 00 00"},   {499, "00 00 00 00"},    {500, "00 00 01 00"},
               {500, "00 00 01 00"}, {200000, "00 01 90 00"}, {1000, "00 00 02 00"}};
  for (const auto& row : table) EXPECT_EQ(read_at(row.ms), row.data) << row.ms << " ms";
}

TEST(EngineQuiet, AQuietEngineAnswersNothingAndStoresNoWrite) {
  Engine engine;
  ASSERT_TRUE(engine.AddDevice(5, RegisterStore{}));
  const std::uint8_t a = AddressChar(5);
  EXPECT_EQ(simtest::Joined(engine.Feed(BuildPoll(a))), BuildHandshake(a));
  engine.SetQuiet(true);
  EXPECT_TRUE(engine.Feed(BuildWriteRequest(a, 16, 0, 7)).empty()) << "armed before, quiet now";
  EXPECT_TRUE(engine.Feed(BuildPoll(a)).empty());
  EXPECT_TRUE(engine.Feed(BuildReadRequest(a, 5, 0, 1)).empty());
  EXPECT_EQ(engine.Registers(5)->Get(16, 0), 0);
  EXPECT_EQ(engine.stats().held_quiet, 2u) << "the write and the poll; the read had no handshake";
  EXPECT_EQ(engine.stats().silenced, 0u) << "not the silent fault";
  engine.SetQuiet(false);
  // A new poll is needed here: the earlier handshake was spent on the write that was held back.
  EXPECT_EQ(simtest::Joined(engine.Feed(BuildPoll(a))), BuildHandshake(a));
  EXPECT_EQ(simtest::Joined(engine.Feed(BuildWriteRequest(a, 16, 0, 7))), Bytes{kAck});
  EXPECT_EQ(engine.Registers(5)->Get(16, 0), 7);
}

}  // namespace
