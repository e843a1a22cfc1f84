// Protocol engine: answers to polls, reads and writes, silence where a device must not
// talk, robustness against broken input, and the injected faults.

#include "engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sim_test_util.h"

namespace {

using namespace tq8031sim;
using simtest::DecodeDataReply;
using simtest::FromHex;
using simtest::Joined;
using simtest::MasterAccepts;
using simtest::ToHex;

// Feeds byte strings to the protocol engine and checks what it sends back, what it stores and what
// it counts. An exchange takes two steps: a poll earns a handshake, which opens the way for one
// read or write; Bench wraps both. Bench also keeps the starting registers, so a test can tell
// what changed. Tables hold refused, ignored and damaged requests. In the fault tests a second
// engine without faults, or a reply built from known registers, shows what a normal answer looks
// like, and the engine's counts of occasions and injections must agree with what was seen.
constexpr std::uint8_t kA = 0x25;  // bus address 5
const Bytes kHandshake = FromHex("16 25 06");
const Bytes kAckReply{0x06};
const Bytes kNakReply{0x15};

// One engine serving the device at bus address 5, registers from seed 1.
struct Bench {
  explicit Bench(EngineConfig config = {}) : engine(std::move(config)) {
    engine.AddDevice(5, registers);
  }
  Bytes Send(const Bytes& in) { return Joined(engine.Feed(in)); }
  Bytes Poll() { return Send(BuildPoll(kA)); }
  // Polls first, because a request without a handshake gets no answer at all. Start and count are
  // 16 bits wide, as on the line, so tests can ask for ranges that reach past register 255.
  Bytes Read(std::uint8_t area, std::uint16_t start, std::uint16_t count) {
    EXPECT_EQ(Poll(), kHandshake);
    return Send(BuildReadRequest(kA, area, start, count));
  }
  Bytes Write(std::uint8_t area, std::uint16_t reg, std::uint8_t value) {
    EXPECT_EQ(Poll(), kHandshake);
    return Send(BuildWriteRequest(kA, area, reg, value));
  }
  const RegisterStore& Registers() const { return *engine.Registers(5); }

  // The starting state: tests compare it with Registers() to see whether a write got through. The
  // same seed and address give the same pattern, which is what lets two benches be compared.
  RegisterStore registers = RegisterStore::FromPattern(1, 5);
  Engine engine;
};

struct Block {
  std::uint8_t area;
  std::uint16_t start;
  std::uint16_t count;
};

// The blocks the master reads every round.
const std::vector<Block> kMasterBlocks = {{5, 1, 14},    {5, 25, 15},  {5, 48, 8},   {5, 65, 10},
                                          {6, 0, 14},    {11, 0, 16},  {11, 16, 10}, {11, 30, 16},
                                          {11, 46, 10},  {11, 60, 16}, {11, 76, 10}, {11, 90, 16},
                                          {11, 106, 10}, {12, 0, 10},  {16, 0, 1}};

TEST(EngineHandshake, AnswersItsPollByteForByte) {
  Bench bench;
  EXPECT_EQ(bench.Send(FromHex("05 25")), kHandshake);
  EXPECT_EQ(bench.engine.stats().handshakes, 1u);
}

// The request reads SOH, A, STX, J, then hex digit pairs: area 05, start 0001, count 000E,
// checksum 7B, and ETX. The checksum brings A, STX, the letter and the bytes behind the digits to
// zero modulo 256: 25 + 02 + 4A + 05 + 00 + 01 + 00 + 0E = 85, and 85 + 7B = 100, all in hex.
TEST(EngineRead, WorkedExampleRequestGetsTheRegisters) {
  Bench bench;
  bench.Poll();
  const Bytes reply = bench.Send(FromHex("01 25 02 4A 30 35 30 30 30 31 30 30 30 45 37 42 03"));
  ASSERT_TRUE(MasterAccepts(reply, kA)) << ToHex(reply);
  const auto decoded = DecodeDataReply(reply);
  ASSERT_TRUE(decoded) << ToHex(reply);
  EXPECT_EQ(decoded->address_char, kA);
  EXPECT_EQ(decoded->area, 5);
  EXPECT_EQ(decoded->start, 1u);
  EXPECT_EQ(decoded->count, 14u);
  EXPECT_EQ(decoded->data, *bench.registers.ReadRange(5, 1, 14));
  EXPECT_TRUE(decoded->has_etx) << "ETX before EOT by default";
  // Four lead bytes, two digits for each of 5 header, 14 data and 1 checksum bytes, then ETX and
  // EOT: 46 bytes.
  EXPECT_EQ(reply.size(), 4 + 2 * (5 + 14 + 1) + 2u);
}

TEST(EngineRead, ReplyMatchesWorkedExampleWithEtxOnAndOff) {
  RegisterStore registers;
  registers.Set(16, 0, 0x07);
  // The checksum is 77 in both replies, so ETX is not part of the sum, and switching it on or off
  // changes nothing but that one byte.
  for (bool etx : {false, true}) {
    EngineConfig config;
    config.etx_before_eot = etx;
    Engine engine(config);
    engine.AddDevice(5, registers);
    EXPECT_EQ(Joined(engine.Feed(FromHex("05 25"))), kHandshake);
    EXPECT_EQ(ToHex(Joined(engine.Feed(BuildReadRequest(kA, 16, 0, 1)))),
              std::string("01 25 02 4A 31 30 30 30 30 30 30 30 30 31 30 37 37 37 ") +
                  (etx ? "03 04" : "04"));
  }
}

TEST(EngineRead, EveryMasterBlockGetsAnAcceptedReply) {
  Bench bench;
  for (const Block& block : kMasterBlocks) {
    SCOPED_TRACE(std::to_string(block.area) + "/" + std::to_string(block.start));
    const Bytes reply = bench.Read(block.area, block.start, block.count);
    EXPECT_TRUE(MasterAccepts(reply, kA)) << ToHex(reply);
    const auto decoded = DecodeDataReply(reply);
    ASSERT_TRUE(decoded) << ToHex(reply);
    EXPECT_EQ(decoded->area, block.area);
    EXPECT_EQ(decoded->start, block.start);
    EXPECT_EQ(decoded->count, block.count);
    EXPECT_EQ(decoded->data, *bench.registers.ReadRange(block.area, block.start, block.count));
  }
  EXPECT_EQ(bench.engine.stats().data_replies, kMasterBlocks.size());
}

// A range may end at register 255 and no further: 255 + 1 and 0 + 256 both come to 256, the
// largest end allowed. A count of 256 does not fit in one byte, so it needs a wider type.
TEST(EngineRead, RangesAtTheEdgesOfAnAreaAreServed) {
  Bench bench;
  const auto last = DecodeDataReply(bench.Read(12, 255, 1));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, Bytes{*bench.registers.Get(12, 255)});
  const auto whole = DecodeDataReply(bench.Read(6, 0, 256));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->count, 256u);
  EXPECT_EQ(whole->data, *bench.registers.ReadRange(6, 0, 256));
}

// int{} makes the area print as a number; a uint8_t would go to the stream as a character.
void PrintTo(const Block& b, std::ostream* os) {
  *os << "area " << int{b.area} << " start " << b.start << " count " << b.count;
}

class EngineRefusedRead : public ::testing::TestWithParam<Block> {};

TEST_P(EngineRefusedRead, GetsNak) {
  const Block& block = GetParam();
  Bench bench;
  EXPECT_EQ(bench.Read(block.area, block.start, block.count), kNakReply);
  EXPECT_EQ(bench.engine.stats().naks, 1u);
  EXPECT_EQ(bench.engine.stats().data_replies, 0u);
}

// Unknown areas come first, then ranges that end past 255, a count of 0 and counts beyond the
// area. The last two rows wrap in 16 bits: 0xFF00 + 0x0100 and 1 + 0xFFFF are both 0x10000, which
// would become an end of 0 and look valid, so the range check must not add in 16 bits.
INSTANTIATE_TEST_SUITE_P(Cases, EngineRefusedRead,
                         ::testing::Values(Block{7, 0, 1}, Block{0, 0, 1}, Block{255, 0, 1},
                                           Block{5, 250, 10}, Block{5, 255, 2}, Block{5, 256, 1},
                                           Block{5, 0, 0}, Block{5, 0, 257},
                                           Block{5, 0xFFFF, 0xFFFF}, Block{11, 0xFF00, 0x0100},
                                           Block{16, 1, 0xFFFF}));

TEST(EngineWrite, WorkedExamplesAreAcknowledgedAndStored) {
  struct Step {
    const char* frame;
    std::uint8_t area, reg, value;
  };
  const Step steps[] = {{"01 25 02 49 31 30 30 30 30 30 30 31 37 46 03", 16, 0, 1},
                        {"01 25 02 49 31 30 30 30 30 30 30 30 38 30 03", 16, 0, 0},
                        {"01 25 02 49 30 35 30 30 30 32 31 39 37 30 03", 5, 2, 0x19},
                        {"01 25 02 49 30 35 30 30 30 32 46 46 38 41 03", 5, 2, 0xFF}};
  Bench bench;
  // Follows the writes one by one, so comparing the whole store after each step also catches a
  // write that touched another register.
  RegisterStore expected = bench.registers;
  for (const Step& step : steps) {
    bench.Poll();
    EXPECT_EQ(bench.Send(FromHex(step.frame)), kAckReply) << step.frame;
    expected.Set(step.area, step.reg, step.value);
    EXPECT_EQ(bench.Registers(), expected) << step.frame;
  }
  // The stored value is what a later read returns.
  const auto read_back = DecodeDataReply(bench.Read(5, 2, 1));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->data, Bytes{0xFF});
  EXPECT_EQ(bench.Write(5, 5, 0x42), kAckReply);
  EXPECT_EQ(bench.Registers().Get(5, 5), 0x42);
  EXPECT_EQ(bench.engine.stats().writes_accepted, 5u);
}

struct WriteTarget {
  std::uint8_t area;
  std::uint16_t reg;
};

void PrintTo(const WriteTarget& t, std::ostream* os) {
  *os << "area " << int{t.area} << " register " << t.reg;
}

class EngineRefusedWrite : public ::testing::TestWithParam<WriteTarget> {};

// The whole store is compared, so a NAK together with a write to some other register would fail as
// well. Register 0x102 of area 5 is the same kind of case as 0x100 of area 16: its low byte is 2,
// a writable register.
TEST_P(EngineRefusedWrite, GetsNakAndChangesNoRegister) {
  const WriteTarget& target = GetParam();
  Bench bench;
  EXPECT_EQ(bench.Write(target.area, target.reg, 0x5A), kNakReply);
  EXPECT_EQ(bench.Registers(), bench.registers);
}

// Register 0x100 of area 16 must not be taken for register 0, which is writable.
INSTANTIATE_TEST_SUITE_P(Cases, EngineRefusedWrite,
                         ::testing::Values(WriteTarget{6, 0}, WriteTarget{5, 3}, WriteTarget{5, 1},
                                           WriteTarget{16, 1}, WriteTarget{16, 0x100},
                                           WriteTarget{5, 0x102}, WriteTarget{7, 0},
                                           WriteTarget{0, 0}));

// The configured set replaces the default one: 6:10 becomes writable, and 16:0, writable by
// default, is refused.
TEST(EngineWrite, WritableSetIsConfigurable) {
  EngineConfig config;
  config.writable = {{6, 10}};
  Bench bench(config);
  EXPECT_EQ(bench.Write(6, 10, 0x33), kAckReply);
  EXPECT_EQ(bench.Registers().Get(6, 10), 0x33);
  EXPECT_EQ(bench.Write(16, 0, 1), kNakReply);
  EXPECT_EQ(bench.Registers().Get(16, 0), bench.registers.Get(16, 0));
}

// A frame with one hex digit replaced by another; the checksum no longer fits.
Bytes WithDigit(Bytes frame, std::size_t index, char digit) {
  frame[index] = static_cast<std::uint8_t>(digit);
  return frame;
}

TEST(EngineChecksum, RequestsThatDoNotSumToZeroGetNakAndChangeNothing) {
  const Bytes read = BuildReadRequest(kA, 5, 1, 14);
  const Bytes write = BuildWriteRequest(kA, 16, 0, 1);
  // In a read frame the area is at index 4-5, the start at 6-9, the count at 10-13 and the
  // checksum at 14-15; in a write frame the value is at 10-11 and the checksum at 12-13. The
  // conditional picks a digit that differs from the present one, as otherwise the frame could stay
  // valid.
  const std::vector<Bytes> frames = {
      WithDigit(read, 15, read[15] == 'C' ? 'D' : 'C'),    // checksum digit
      WithDigit(read, 8, '1'),                             // start 0x0011
      WithDigit(write, 13, write[13] == 'E' ? 'F' : 'E'),  // checksum digit
      WithDigit(write, 11, '2'),                           // value 0x02
      WithDigit(write, 5, '1'),                            // area 0x11
  };
  for (const Bytes& frame : frames) {
    Bench bench;
    bench.Poll();
    EXPECT_EQ(bench.Send(frame), kNakReply) << ToHex(frame);
    EXPECT_EQ(bench.Registers(), bench.registers) << ToHex(frame);
  }
}

struct SilenceCase {
  const char* name;
  std::vector<Bytes> frames;
  Bytes expected;  // everything the engine sends for all frames
};

void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class EngineSilence : public ::testing::TestWithParam<SilenceCase> {};

// Answers to all frames are joined before the comparison, so a case can expect a handshake and
// then nothing. The store is checked too, because a write that is stored but not answered would
// otherwise go unseen.
TEST_P(EngineSilence, SendsOnlyWhatIsExpected) {
  const SilenceCase& c = GetParam();
  Bench bench;
  Bytes sent;
  for (const Bytes& frame : c.frames) {
    const Bytes answer = bench.Send(frame);
    sent.insert(sent.end(), answer.begin(), answer.end());
  }
  EXPECT_EQ(ToHex(sent), ToHex(c.expected));
  EXPECT_EQ(bench.Registers(), bench.registers) << "no write may have been stored";
}

// 0x26 is the address character of bus address 6, which the bench does not serve.
const Bytes kOtherPoll = BuildPoll(0x26);
const Bytes kOwnPoll = BuildPoll(kA);
const Bytes kOwnRead = BuildReadRequest(kA, 5, 1, 14);
const Bytes kOwnWrite = BuildWriteRequest(kA, 16, 0, 0x77);

// A handshake is good for the next frame alone. A poll for another device or a request to one uses
// it up, so the write that follows is ignored. In the last row the read of register 300 is
// answered with NAK, 0x15, and that too spends the handshake.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineSilence,
    ::testing::Values(
        SilenceCase{"PollForOtherAddress", {kOtherPoll}, {}},
        SilenceCase{
            "RequestForOtherAddress",
            {kOtherPoll, BuildReadRequest(0x26, 5, 1, 14), BuildWriteRequest(0x26, 16, 0, 1)},
            {}},
        SilenceCase{"ReadWithoutHandshake", {kOwnRead}, {}},
        SilenceCase{"WriteWithoutHandshake", {kOwnWrite}, {}},
        SilenceCase{"OtherDevicePolledInBetween", {kOwnPoll, kOtherPoll, kOwnWrite}, kHandshake},
        SilenceCase{"RequestForOtherAfterOwnHandshake",
                    {kOwnPoll, BuildWriteRequest(0x26, 16, 0, 1), kOwnWrite},
                    kHandshake},
        SilenceCase{"OneRequestPerHandshake",
                    {kOwnPoll, BuildReadRequest(kA, 5, 300, 1), kOwnWrite},
                    {0x16, 0x25, 0x06, 0x15}}),
    [](const ::testing::TestParamInfo<SilenceCase>& p) { return std::string(p.param.name); });

// An address character is the bus address plus 0x20, modulo 256: 5 gives 0x25 and 0xE5 gives 0x05.
// The value alone therefore cannot tell an address from the ENQ that starts a poll; its place in
// the input has to decide.
TEST(EngineDevices, EachAddressAnswersWithItsOwnRegisters) {
  // 0xE5 and 0xE1 have the address characters ENQ and SOH, which must still work.
  const std::vector<std::uint8_t> addresses = {5, 7, 0xE5, 0xE1};
  Engine engine;
  for (std::uint8_t address : addresses) {
    ASSERT_TRUE(engine.AddDevice(address, RegisterStore::FromPattern(4, address)));
  }
  EXPECT_FALSE(engine.AddDevice(7, RegisterStore{})) << "one device per address";
  // The list comes back sorted, not in the order of adding: 0xE1 stands before 0xE5 although it
  // was added last.
  EXPECT_EQ(engine.BusAddresses(), (std::vector<std::uint8_t>{5, 7, 0xE1, 0xE5}));
  for (std::uint8_t address : addresses) {
    const std::uint8_t a = AddressChar(address);
    SCOPED_TRACE(address);
    EXPECT_EQ(Joined(engine.Feed(BuildPoll(a))), BuildHandshake(a));
    const auto reply = DecodeDataReply(Joined(engine.Feed(BuildReadRequest(a, 11, 0, 16))));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->address_char, a);
    EXPECT_EQ(reply->data, *RegisterStore::FromPattern(4, address).ReadRange(11, 0, 16));
  }
  engine.Feed(BuildPoll(AddressChar(7)));
  EXPECT_EQ(Joined(engine.Feed(BuildWriteRequest(AddressChar(7), 16, 0, 0xC3))), kAckReply);
  EXPECT_EQ(engine.Registers(7)->Get(16, 0), 0xC3);
  EXPECT_EQ(*engine.Registers(5), RegisterStore::FromPattern(4, 5));
  // A handshake for one device does not open the line for another.
  engine.Feed(BuildPoll(AddressChar(5)));
  EXPECT_TRUE(engine.Feed(BuildWriteRequest(AddressChar(7), 16, 0, 0)).empty());
  EXPECT_EQ(engine.Registers(7)->Get(16, 0), 0xC3);
}

// A session of mixed traffic: good exchanges, refused ones, noise and broken frames.
Bytes MixedSession() {
  // This read is also used cut after nine bytes, inside its start digits, and the poll after it
  // must still be noticed. Three reads of the session earn a data reply: 5/1, 11/0 and 16/0. The
  // one of area 12 comes without a handshake and the one of area 6 has a wrong checksum.
  const Bytes read = BuildReadRequest(kA, 11, 0, 16);
  const std::vector<Bytes> parts = {BuildPoll(kA),
                                    BuildReadRequest(kA, 5, 1, 14),
                                    FromHex("41 42 43"),
                                    BuildPoll(0x26),
                                    BuildPoll(kA),
                                    BuildWriteRequest(kA, 16, 0, 1),
                                    BuildPoll(kA),
                                    WithDigit(BuildReadRequest(kA, 6, 0, 14), 15, '0'),
                                    BuildPoll(kA),
                                    Bytes(read.begin(), read.begin() + 9),
                                    BuildPoll(kA),
                                    BuildReadRequest(kA, 11, 0, 16),
                                    BuildReadRequest(kA, 12, 0, 10),
                                    BuildPoll(kA),
                                    BuildWriteRequest(kA, 6, 0, 1),
                                    FromHex("05 05 25"),
                                    BuildReadRequest(kA, 16, 0, 1)};
  Bytes session;
  for (const Bytes& part : parts) session.insert(session.end(), part.begin(), part.end());
  return session;
}

// Segments as text, so that pauses and splits are compared as well as bytes.
std::string Describe(const std::vector<Segment>& segments) {
  std::string text;
  for (const Segment& segment : segments) {
    text += "+" + std::to_string(segment.delay_ms) + "ms[" + ToHex(segment.bytes) + "] ";
  }
  return text;
}

// Chunk sizes 16 and 17 lie around the 17 bytes of a read request, and size 1 splits every frame.
// The faults count occasions or draw random numbers, so both runs must make the same choices in
// the same order; a choice tied to Feed calls instead of frames would show as a different text.
TEST(EngineInput, AnswersDoNotDependOnHowTheInputIsChunked) {
  EngineConfig config;
  config.faults[Fault::kGarbage] = Trigger::Every(3);
  config.faults[Fault::kChunk] = Trigger::Rate(0.5);
  config.faults[Fault::kBadChecksum] = Trigger::Nth(2);
  config.faults.chunk_size = 5;
  const Bytes session = MixedSession();

  Bench whole(config);
  const std::string expected = Describe(whole.engine.Feed(session));
  // Guards the comparison itself: a session that earned no replies would look the same for every
  // split.
  EXPECT_EQ(whole.engine.stats().data_replies, 3u) << expected;

  const std::vector<std::size_t> chunk_sizes = {1, 2, 3, 7, 16, 17, 64};
  for (std::size_t chunk : chunk_sizes) {
    Bench split(config);
    std::string got;
    for (std::size_t at = 0; at < session.size(); at += chunk) {
      got += Describe(split.engine.Feed(session.data() + at, std::min(chunk, session.size() - at)));
    }
    EXPECT_EQ(got, expected) << "chunks of " << chunk;
    EXPECT_EQ(split.Registers(), whole.Registers());
    EXPECT_EQ(split.engine.stats().malformed_frames, whole.engine.stats().malformed_frames);
  }
}

// Some noise looks like the start of something: a lone 05 makes the input 05 05 25, where the
// second ENQ must begin the poll, 16 25 06 is a handshake, and 05 26 polls another device.
TEST(EngineInput, StrayBytesBeforeAPollOrFrameAreSkipped) {
  for (const char* noise : {"05", "41 42", "06", "16 25 06", "04", "03", "FF 7F", "05 26"}) {
    Bench bench;
    Bytes input = FromHex(noise);
    const Bytes poll = BuildPoll(kA);
    input.insert(input.end(), poll.begin(), poll.end());
    EXPECT_EQ(bench.Send(input), kHandshake) << noise;
    EXPECT_TRUE(MasterAccepts(bench.Send(BuildReadRequest(kA, 5, 1, 14)), kA)) << noise;
  }
}

// The last entry is a whole frame: its first copy is answered and the repeat is ignored. After a
// frame without its end, the poll that follows must be recognised although the frame is still
// open, or the device would miss it.
TEST(EngineInput, BrokenFramesAreDroppedAndTheNextExchangeIsServed) {
  const Bytes read = BuildReadRequest(kA, 5, 1, 14);
  const std::vector<Bytes> broken = {Bytes(read.begin(), read.begin() + 9),  // cut short
                                     Bytes(read.begin(), read.end() - 1),    // no ETX
                                     WithDigit(read, 16, 'X'),               // other byte for ETX
                                     WithDigit(read, 7, 'a'),                // lower-case digit
                                     WithDigit(read, 3, 'K'),                // unknown letter
                                     WithDigit(read, 2, 0x03),               // no STX
                                     FromHex("01"),                          // SOH alone
                                     BuildReadRequest(kA, 5, 1, 14) /* twice */};
  for (const Bytes& frame : broken) {
    SCOPED_TRACE(ToHex(frame));
    Bench bench;
    bench.Poll();
    bench.Send(frame);
    bench.Send(frame);  // a repeat is never answered: no new handshake came before it
    EXPECT_EQ(bench.Poll(), kHandshake);
    EXPECT_TRUE(MasterAccepts(bench.Send(read), kA));
  }
}

// Deterministic pseudo-random bytes for the robustness tests.
Bytes RandomBytes(std::size_t count, std::uint64_t seed) {
  SplitMixRandom random(seed);
  Bytes bytes(count);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random.Next());
  return bytes;
}

// Polls until the device answers, as a master retries; at most three times.
bool Recovers(Engine& engine) {
  // The first poll can be swallowed by the tail of an unfinished frame, so a retry is allowed.
  // Once a handshake comes, the read decides and there is no further try.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (Joined(engine.Feed(BuildPoll(kA))) == kHandshake) {
      return MasterAccepts(Joined(engine.Feed(BuildReadRequest(kA, 5, 1, 14))), kA);
    }
  }
  return false;
}

TEST(EngineRobustness, RandomInputNeverBreaksTheEngine) {
  EngineConfig faulty;
  for (Fault fault : kAllFaults) faulty.faults[fault] = Trigger::Rate(0.3);
  faulty.faults.chunk_size = 3;
  Engine with_faults(faulty);
  Engine plain;
  for (Engine* engine : {&with_faults, &plain}) {
    for (std::uint8_t address : {5, 0xE5, 0xE1, 0x00}) {
      engine->AddDevice(address, RegisterStore::FromPattern(1, address));
    }
  }
  // Random bytes, and random bytes biased towards the line's control and hex characters.
  const Bytes alphabet = FromHex("01 02 03 04 05 06 15 16 25 05 01 4A 49 30 31 41 46 20");
  // Odd seeds feed raw bytes. Even seeds map them onto the 18 listed ones, where 05 and 01 stand
  // twice and so come up more often.
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    Bytes input = RandomBytes(1 << 16, seed);
    if (seed % 2 == 0) {
      for (auto& b : input) b = alphabet[b % alphabet.size()];
    }
    // Piece sizes run from 1 to 97 and change with the position: at 0 one byte, at 1 two, at 3
    // four. The step and the size use the same formula, so no byte is skipped or sent twice.
    for (std::size_t at = 0; at < input.size(); at += 1 + at % 97) {
      const std::size_t size = std::min<std::size_t>(1 + at % 97, input.size() - at);
      for (Engine* engine : {&with_faults, &plain}) {
        for (const Segment& segment : engine->Feed(input.data() + at, size)) {
          ASSERT_LE(segment.bytes.size(), 600u);
        }
      }
    }
    // Only the plain engine is asked to recover, as a fault could spoil the handshake or the reply
    // of the check itself.
    EXPECT_TRUE(Recovers(plain)) << "seed " << seed;
  }
  EXPECT_GT(plain.stats().malformed_frames, 0u);
}

TEST(EngineRobustness, MutatedFramesOnlyGetWellFormedAnswers) {
  Bench bench;
  SplitMixRandom random(99);
  const std::vector<Bytes> frames = {
      BuildPoll(kA), BuildReadRequest(kA, 5, 1, 14), BuildWriteRequest(kA, 16, 0, 1),
      BuildWriteRequest(kA, 5, 2, 0x19), BuildReadRequest(kA, 11, 106, 10)};
  for (int round = 0; round < 20000; ++round) {
    Bytes frame = frames[random.Next() % frames.size()];
    // One byte replaced, the end cut off, one byte inserted, or the frame left whole. The cut
    // keeps 0 to size - 1 bytes, so the frame can become empty. Whole frames are needed too, as
    // they let the engine reach reads and writes between the damaged ones.
    switch (random.Next() % 4) {
      case 0:
        frame[random.Next() % frame.size()] = static_cast<std::uint8_t>(random.Next());
        break;
      case 1:
        frame.resize(random.Next() % frame.size());
        break;
      case 2:
        frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(random.Next() % frame.size()),
                     static_cast<std::uint8_t>(random.Next()));
        break;
      default:
        break;
    }
    for (const Segment& segment : bench.engine.Feed(frame)) {
      const Bytes& answer = segment.bytes;
      const bool well_formed = answer == kHandshake || answer == kAckReply || answer == kNakReply ||
                               MasterAccepts(answer, kA);
      ASSERT_TRUE(well_formed) << ToHex(frame) << " -> " << ToHex(answer);
    }
  }
  // Only the writable registers may have changed.
  RegisterStore expected = bench.registers;
  // Takes over the present values of the writable registers; after that, any remaining difference
  // is a register that must not change.
  for (const auto& [area, reg] : DefaultWritable())
    expected.Set(area, reg, *bench.Registers().Get(area, reg));
  EXPECT_EQ(bench.Registers(), expected);
  EXPECT_TRUE(Recovers(bench.engine));
}

class EngineOverlongInput : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(EngineOverlongInput, IsSurvived) {
  Bench bench;
  Bytes input = FromHex("01 25 02 4A");
  // Fills the input up to 1 MiB behind an opened read header. The poll is sent before it, so the
  // engine is armed for that frame.
  input.resize(1 << 20, GetParam());
  bench.Poll();
  for (const Segment& segment : bench.engine.Feed(input)) {
    ASSERT_LE(segment.bytes.size(), 3u) << "only handshakes can come of one repeated byte";
  }
  EXPECT_TRUE(Recovers(bench.engine));
}

INSTANTIATE_TEST_SUITE_P(Bytes, EngineOverlongInput,
                         ::testing::Values(0x01, 0x05, 0x25, 0x30, 0x02, 0x03, 0x00, 0xFF));

// ----- Faults -----

// How one fault shows in an answer, given the answer a device without faults sends.
struct FaultProbe {
  Fault fault;
  bool on_handshake;  // handshakes are occasions of the fault
  bool on_reply;      // data replies are occasions of the fault
  // Gets the segments and not the joined bytes, since a delay or a split leaves the bytes
  // unchanged and shows in pauses and pieces alone.
  std::function<bool(const std::vector<Segment>&, const Bytes& normal)> shows;
};

// Has to be less than the 3 bytes of a handshake: an answer that fits in one chunk is no occasion
// of the chunk fault, and the probe below counts handshakes as occasions.
constexpr std::size_t kChunk = 2;
constexpr std::uint32_t kChunkGap = 7;
constexpr std::uint32_t kDelay = 40;

// Leaves out the address character, ETX and checksum, which some faults change while the registers
// stay as they were.
bool SameData(const Bytes& a, const Bytes& b) {
  const auto da = DecodeDataReply(a);
  const auto db = DecodeDataReply(b);
  return da && db && da->area == db->area && da->start == db->start && da->data == db->data;
}

// Seven-bit bytes without SOH, STX, ETX, EOT, ENQ, ACK, NAK and SYN, so noise cannot start or end
// anything on the line.
bool IsNoise(std::uint8_t b) {
  return b < 0x80 && b != 0x01 && b != 0x02 && b != 0x03 && b != 0x04 && b != 0x05 && b != 0x06 &&
         b != 0x15 && b != 0x16;
}

// A flood: more bytes than a master's 4096-byte buffer, all noise, so no EOT among them.
bool IsFlood(const Bytes& got) {
  return got.size() == FaultSettings{}.flood_size && got.size() > 4096 &&
         std::all_of(got.begin(), got.end(), IsNoise);
}

// The position in this list is the probe index of the tests below, so a new probe needs the upper
// end of the index range raised from 10. A static local is built on first use, which may be as
// early as the naming of the tests.
const std::vector<FaultProbe>& FaultProbes() {
  static const std::vector<FaultProbe> probes = {
      {Fault::kBadChecksum, false, true,
       [](const std::vector<Segment>& s, const Bytes& normal) {
         const Bytes got = Joined(s);
         return got != normal && !MasterAccepts(got, kA) && SameData(got, normal);
       }},
      {Fault::kBadHandshake, true, false,
       [](const std::vector<Segment>& s, const Bytes& normal) {
         const Bytes got = Joined(s);
         int differing = 0;
         // The size test in the loop condition keeps the index inside both arrays; with different
         // sizes nothing is counted and the probe says no.
         for (std::size_t i = 0; i < got.size() && got.size() == normal.size(); ++i) {
           differing += got[i] != normal[i];
         }
         return got.size() == 3 && differing == 1;
       }},
      {Fault::kGarbage, true, true,
       [](const std::vector<Segment>& s, const Bytes& normal) {
         const Bytes got = Joined(s);
         // Between one and eight noise bytes may come first. This test has to precede the
         // subtraction, which would wrap for a shorter answer.
         if (got.size() <= normal.size() || got.size() > normal.size() + 8) return false;
         const std::size_t noise = got.size() - normal.size();
         for (std::size_t i = 0; i < noise; ++i) {
           if (!IsNoise(got[i])) return false;
         }
         return Bytes(got.begin() + static_cast<std::ptrdiff_t>(noise), got.end()) == normal;
       }},
      {Fault::kDelay, true, true,
       [](const std::vector<Segment>& s, const Bytes& normal) {
         return s.size() == 1 && s[0].delay_ms == kDelay && s[0].bytes == normal;
       }},
      {Fault::kChunk, true, true,
       [](const std::vector<Segment>& s, const Bytes& normal) {
         if (s.size() < 2 || Joined(s) != normal || s[0].delay_ms != 0) return false;
         // The pause belongs before each further piece: the first goes out at once and the others
         // wait for the gap. The last piece may be shorter, but none may be empty.
         for (std::size_t i = 0; i < s.size(); ++i) {
           if (s[i].bytes.empty() || s[i].bytes.size() > kChunk) return false;
           if (i > 0 && s[i].delay_ms != kChunkGap) return false;
         }
         return true;
       }},
      {Fault::kFlipEtx, false, true,
       [](const std::vector<Segment>& s, const Bytes& normal) {
         const Bytes got = Joined(s);
         const auto decoded = DecodeDataReply(got);
         return decoded && !decoded->has_etx && MasterAccepts(got, kA) && SameData(got, normal);
       }},
      {Fault::kWrongAddress, false, true,
       [](const std::vector<Segment>& s, const Bytes& normal) {
         const Bytes got = Joined(s);
         // The checksum has to fit the wrong address: the address character is in the sum, so a
         // reply with only that byte changed would no longer add up to zero.
         return got.size() > 1 && got[1] == 0x26 && MasterAccepts(got, 0x26) &&
                SameData(got, normal);
       }},
      {Fault::kFlood, false, true,
       [](const std::vector<Segment>& s, const Bytes&) { return IsFlood(Joined(s)); }},
      {Fault::kShortReply, false, true,
       [](const std::vector<Segment>& s, const Bytes& normal) {
         const Bytes got = Joined(s);
         const auto short_reply = DecodeDataReply(got);
         const auto full = DecodeDataReply(normal);
         if (!short_reply || !full || full->data.empty() || !MasterAccepts(got, kA)) return false;
         // One register is missing at the end, yet the checksum fits what was sent. The test for
         // empty data above keeps end() - 1 valid.
         return short_reply->data == Bytes(full->data.begin(), full->data.end() - 1);
       }},
      {Fault::kNulChar, false, true,
       [](const std::vector<Segment>& s, const Bytes& normal) {
         // SOH, A, STX, J and five header pairs, then the first register's high digit.
         constexpr std::size_t kLowDigit = 15;
         Bytes expected = normal;
         if (expected.size() <= kLowDigit || expected[kLowDigit] == 0x00) return false;
         expected[kLowDigit] = 0x00;
         return Joined(s) == expected;
       }},
  };
  return probes;
}

// Occasions count from 1, so nth:2 fires on the second and every:3 on 3, 6 and 9. For a rate the
// answer is meaningful only at 0 and 1; the caller judges anything between by a count over many
// rounds.
bool ExpectedToFire(const Trigger& trigger, std::uint64_t occasion) {
  switch (trigger.kind) {
    case Trigger::Kind::kNever:
      return false;
    case Trigger::Kind::kAlways:
      return true;
    case Trigger::Kind::kRate:
      return trigger.rate >= 1.0;
    case Trigger::Kind::kNth:
      return occasion == trigger.step;
    case Trigger::Kind::kEvery:
      return occasion % trigger.step == 0;
  }
  return false;
}

using FaultCase = std::tuple<std::size_t, const char*>;  // probe index, trigger text

class EngineFault : public ::testing::TestWithParam<FaultCase> {};

// Sends the same frames to an engine with the fault and to one without; the second gives the
// normal answer the probe compares with. Where the fault has no say, both must agree byte for
// byte, so a spoiled handshake still has to arm the engine for the read after it.
TEST_P(EngineFault, ShowsExactlyOnTheOccasionsItsTriggerPicks) {
  const FaultProbe& probe = FaultProbes()[std::get<0>(GetParam())];
  const Trigger trigger = *ParseTrigger(std::get<1>(GetParam()));
  const bool random = trigger.kind == Trigger::Kind::kRate && trigger.rate > 0 && trigger.rate < 1;
  EngineConfig config;
  config.faults[probe.fault] = trigger;
  config.faults.chunk_size = kChunk;
  config.faults.chunk_gap_ms = kChunkGap;
  config.faults.delay_ms = kDelay;
  Bench faulty(config);
  Bench normal;

  std::uint64_t occasions = 0;
  std::uint64_t shown = 0;
  // Nine rounds give 9 or 18 occasions, enough for every:3 to fire three times or more. For
  // rate:0.5 the 200 rounds give 200 or 400 occasions, and the share shown must lie between a
  // quarter and three quarters.
  const int rounds = random ? 200 : 9;
  for (int round = 0; round < rounds; ++round) {
    const Block& block = kMasterBlocks[static_cast<std::size_t>(round) % kMasterBlocks.size()];
    for (const Bytes& frame :
         {BuildPoll(kA), BuildReadRequest(kA, block.area, block.start, block.count)}) {
      const bool is_poll = frame.size() == 2;
      const std::vector<Segment> got = faulty.engine.Feed(frame);
      const Bytes expected = normal.Send(frame);
      const bool eligible = is_poll ? probe.on_handshake : probe.on_reply;
      const bool shows = probe.shows(got, expected);
      if (!eligible) {
        ASSERT_EQ(Joined(got), expected) << "round " << round;
        continue;
      }
      ++occasions;
      shown += shows;
      if (!random) {
        ASSERT_EQ(shows, ExpectedToFire(trigger, occasions))
            << "occasion " << occasions << ": " << Describe(got);
        if (!shows) {
          ASSERT_EQ(Describe(got), "+0ms[" + ToHex(expected) + "] ");
        }
      }
    }
  }
  EXPECT_EQ(faulty.engine.faults().Occasions(probe.fault), occasions);
  EXPECT_EQ(faulty.engine.faults().Injected(probe.fault), shown) << "counted as shown";
  if (random) {
    EXPECT_GT(shown, occasions / 4);
    EXPECT_LT(shown, occasions * 3 / 4);
  }
}

// Ten probes by seven triggers make 70 tests. Test names may hold letters, digits and underscores
// alone, so rate:0.5 ends up as rate_0_5 in the name.
INSTANTIATE_TEST_SUITE_P(Triggers, EngineFault,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 10),
                                            ::testing::Values("always", "never", "nth:2", "every:3",
                                                              "rate:0", "rate:1", "rate:0.5")),
                         [](const ::testing::TestParamInfo<FaultCase>& p) {
                           std::string name(FaultName(FaultProbes()[std::get<0>(p.param)].fault));
                           name += std::string("_") + std::get<1>(p.param);
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// The engine steps through the three bytes from poll to poll and starts over at the fourth, so the
// expected answers depend on the order of the calls.
TEST(EngineFaultBadHandshake, WrongsAnotherByteEachTime) {
  EngineConfig config;
  config.faults[Fault::kBadHandshake] = Trigger::Always();
  Bench bench(config);
  EXPECT_EQ(bench.Poll(), FromHex("16 25 15"));  // NAK for ACK
  EXPECT_EQ(bench.Poll(), FromHex("16 26 06"));  // next address character
  EXPECT_EQ(bench.Poll(), FromHex("06 25 06"));  // ACK for SYN
  EXPECT_EQ(bench.Poll(), FromHex("16 25 15"));
}

TEST(EngineFaultBadChecksum, SpoilsOnlyTheChecksumWithAndWithoutEtx) {
  for (bool etx : {true, false}) {
    EngineConfig config;
    config.etx_before_eot = etx;
    config.faults[Fault::kBadChecksum] = Trigger::Always();
    Bench bench(config);
    const Bytes reply = bench.Read(11, 90, 16);
    const auto decoded = DecodeDataReply(reply);
    ASSERT_TRUE(decoded) << ToHex(reply);
    EXPECT_EQ(decoded->has_etx, etx);
    EXPECT_EQ(decoded->data, *bench.registers.ReadRange(11, 90, 16));
    const auto good = DecodeDataReply(BuildDataReply(kA, 11, 90, decoded->data, etx));
    // The spoiled checksum is the right one plus 1. The cast keeps the sum in one byte, so FF
    // would become 00.
    EXPECT_EQ(decoded->checksum, static_cast<std::uint8_t>(good->checksum + 1));
  }
}

// A one-register reply has 4 + 2 * (5 + 1 + 1) + 2 = 20 bytes, which makes six chunks of 3 and one
// of 2. The trigger is nth:1, so it would have been spent on the handshake if that had counted.
TEST(EngineFaultChunk, AnswersThatFitInOneChunkAreNoOccasion) {
  EngineConfig config;
  config.faults[Fault::kChunk] = Trigger::Nth(1);
  config.faults.chunk_size = 3;
  Bench bench(config);
  EXPECT_EQ(bench.engine.Feed(BuildPoll(kA)).size(), 1u) << "a 3-byte handshake fits";
  EXPECT_EQ(bench.engine.Feed(BuildReadRequest(kA, 16, 0, 1)).size(), 7u) << "20 bytes by 3";
  EXPECT_EQ(bench.Write(16, 0, 1), kAckReply);
  EXPECT_EQ(bench.engine.faults().Occasions(Fault::kChunk), 1u);
  EXPECT_EQ(bench.engine.faults().Injected(Fault::kChunk), 1u);
}

TEST(EngineFaultFlood, ReplacesOnlyTheChosenReplyAndTheNextExchangeIsServed) {
  EngineConfig config;
  config.faults[Fault::kFlood] = Trigger::Nth(1);
  Bench bench(config);
  std::vector<std::string> lines;
  bench.engine.SetFrameLog([&lines](const std::string& line) { lines.push_back(line); });
  EXPECT_TRUE(IsFlood(bench.Read(11, 0, 16)));
  EXPECT_NE(lines.back().find("5000 noise bytes [fault: flood]"), std::string::npos)
      << lines.back();
  const Bytes reply = bench.Read(11, 0, 16);
  EXPECT_TRUE(MasterAccepts(reply, kA)) << ToHex(reply);
  EXPECT_EQ(bench.engine.stats().data_replies, 1u) << "a flood is no data reply";
  EXPECT_EQ(bench.engine.faults().Injected(Fault::kFlood), 1u);
  EXPECT_EQ(bench.Write(16, 0, 1), kAckReply) << "writes are no occasion";
  EXPECT_EQ(bench.engine.faults().Occasions(Fault::kFlood), 2u);
}

struct SilentCase {
  const char* trigger;
  std::vector<Bytes> frames;
  std::vector<bool> answered;  // per frame
  std::uint64_t injected;
  bool stored;  // whether a write reached the register
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.trigger; }

class EngineFaultSilent : public ::testing::TestWithParam<SilentCase> {};

// A frame counts as answered when any bytes come back, so an expected false covers both a frame
// dropped by the fault and one ignored for want of a handshake; the injected count tells the two
// apart.
TEST_P(EngineFaultSilent, DropsTheChosenPollsAndRequests) {
  const SilentCase& c = GetParam();
  EngineConfig config;
  config.faults[Fault::kSilent] = *ParseTrigger(c.trigger);
  Bench bench(config);
  for (std::size_t i = 0; i < c.frames.size(); ++i) {
    EXPECT_EQ(!bench.Send(c.frames[i]).empty(), c.answered[i]) << "frame " << i;
  }
  EXPECT_EQ(bench.engine.faults().Injected(Fault::kSilent), c.injected);
  EXPECT_EQ(bench.engine.stats().silenced, c.injected);
  // A silenced write was never heard, so the register kept its value.
  EXPECT_EQ(bench.Registers().Get(16, 0), c.stored ? 0x77 : *bench.registers.Get(16, 0));
}

// Has to stand after the frames it copies: objects in one file are initialised in the order they
// are written, so placed higher it would read them before they are built.
const std::vector<Bytes> kPollWriteTwice = {kOwnPoll, kOwnWrite, kOwnPoll, kOwnWrite};

// every:2 hits occasions 2 and 4, the two writes, since both polls are answered and arm their
// requests. With always the writes are no occasions at all, so two drops and not four are counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineFaultSilent,
    ::testing::Values(
        SilentCase{"never", kPollWriteTwice, {true, true, true, true}, 0, true},
        // A silenced poll arms nothing, so its request is ignored (and is no occasion).
        SilentCase{"nth:1", kPollWriteTwice, {false, false, true, true}, 1, true},
        SilentCase{"nth:2", kPollWriteTwice, {true, false, true, true}, 1, true},
        SilentCase{"every:2", kPollWriteTwice, {true, false, true, false}, 2, false},
        SilentCase{"always", kPollWriteTwice, {false, false, false, false}, 2, false},
        SilentCase{"rate:1", kPollWriteTwice, {false, false, false, false}, 2, false},
        SilentCase{"rate:0", kPollWriteTwice, {true, true, true, true}, 0, true}));

TEST(EngineFaults, AllAtOnceAreCountedAndEveryAnswerStillEndsWell) {
  EngineConfig config;
  for (Fault fault : kAllFaults) config.faults[fault] = Trigger::Every(2);
  // Every second occasion would silence every request, leaving no data reply to spoil.
  config.faults[Fault::kSilent] = Trigger::Every(3);
  config.faults.chunk_size = 4;
  config.faults.delay_ms = 5;
  Bench bench(config);
  std::uint64_t answers = 0;
  for (int round = 0; round < 30; ++round) {
    for (const Bytes& frame : {BuildPoll(kA), BuildReadRequest(kA, 11, 0, 16)}) {
      const Bytes answer = Joined(bench.engine.Feed(frame));
      if (answer.empty()) continue;
      ++answers;
      // A flood may come after noise bytes; it still holds no EOT.
      const bool flood = answer.size() >= config.faults.flood_size &&
                         std::all_of(answer.begin(), answer.end(), IsNoise);
      // A handshake may end in NAK where the bad-handshake fault took its last byte; a data reply
      // ends in EOT.
      EXPECT_TRUE(answer.back() == 0x06 || answer.back() == 0x15 || answer.back() == 0x04 || flood)
          << ToHex(answer);
    }
  }
  EXPECT_GT(answers, 0u);
  for (Fault fault : kAllFaults) {
    EXPECT_GT(bench.engine.faults().Injected(fault), 0u) << FaultName(fault);
    const std::uint64_t step = fault == Fault::kSilent ? 3 : 2;
    // With every:n a fault fires on one in n of its occasions, rounded down, which integer
    // division gives: 7 occasions at every:2 make 3.
    EXPECT_EQ(bench.engine.faults().Injected(fault), bench.engine.faults().Occasions(fault) / step)
        << FaultName(fault);
  }
}

// The NUL takes the place of a digit the master needs: the first register's low digit, or
// in a reply short of its only register, the checksum's. The log keeps what was meant.
TEST(EngineFaultNulChar, TakesTheFirstRegistersLowDigitOrTheChecksums) {
  EngineConfig config;
  config.faults[Fault::kNulChar] = Trigger::Always();
  config.faults[Fault::kShortReply] = Trigger::Nth(2);
  Bench bench(config);
  std::vector<ServedRead> reads;
  bench.engine.SetReadLog([&reads](const ServedRead& read) { reads.push_back(read); });
  Bytes expected = BuildDataReply(kA, 16, 0, *bench.registers.ReadRange(16, 0, 1), true);
  expected[15] = 0x00;
  EXPECT_EQ(ToHex(bench.Read(16, 0, 1)), ToHex(expected));
  expected = BuildDataReply(kA, 16, 0, {}, true);  // one register short: no data at all
  expected[15] = 0x00;
  EXPECT_EQ(ToHex(bench.Read(16, 0, 1)), ToHex(expected));
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].data, *bench.registers.ReadRange(16, 0, 1));
  EXPECT_EQ(reads[0].faults, "nul-char");
  EXPECT_EQ(reads[1].faults, "short-reply, nul-char");
}

TEST(EngineLog, ReportsEveryDataReplyWithTheRegistersItCarried) {
  EngineConfig config;
  config.faults[Fault::kShortReply] = Trigger::Nth(2);
  Bench bench(config);
  std::vector<ServedRead> reads;
  bench.engine.SetReadLog([&reads](const ServedRead& read) { reads.push_back(read); });
  bench.Read(5, 1, 14);
  bench.Read(11, 90, 16);
  bench.Write(16, 0, 1);
  ASSERT_EQ(reads.size(), 2u) << "a write is no data reply";
  EXPECT_EQ(reads[0].bus_address, 5);
  EXPECT_EQ(reads[0].area, 5);
  EXPECT_EQ(reads[0].start, 1);
  EXPECT_EQ(reads[0].count, 14);
  EXPECT_EQ(reads[0].data, *bench.registers.ReadRange(5, 1, 14));
  EXPECT_EQ(reads[0].faults, "");
  // The log keeps the count from the request, 16, beside the 15 values sent, so the two can
  // differ.
  EXPECT_EQ(reads[1].count, 16) << "the count asked for";
  EXPECT_EQ(reads[1].data, *bench.registers.ReadRange(11, 90, 15));
  EXPECT_EQ(reads[1].faults, "short-reply");
}

TEST(EngineLog, WritesOneLinePerFrame) {
  Bench bench;
  std::vector<std::string> lines;
  bench.engine.SetFrameLog([&lines](const std::string& line) { lines.push_back(line); });
  bench.Read(5, 1, 14);
  bench.Send(BuildPoll(0x26));
  // One line for each frame heard, answered or not: the poll and the request from Read, then the
  // poll for another device, which gets no answer.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("handshake"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("read area 5 start 1 count 14"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("A=0x26"), std::string::npos) << lines[2];
}

}  // namespace
