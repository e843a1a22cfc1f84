// The poll cycle: a round of fifteen exchanges, and every way an exchange can end.

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "device_harness.h"
#include "record_blocks.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Feeds a device the answers of a scripted bus peer and checks how its state machine moves through
// steps 30 to 44. An exchange has two halves: the poll frame is answered by a handshake, which
// sets phase_ and sends the read request, and the data reply is then checked, stored in the record
// and followed by the next poll. Step 44 publishes the record. Failures, by contrast, cause a
// reset and a false result and leave step_ where it was until RefreshStatus starts again at 30.
// The tests look at step_, phase_ and recv_len_ directly, along with the recorded frames and
// trace.
const Bytes kHandshake = {0x16, 0x25, 0x06};
// 0x25 is the address character of bus address 5, 5 + 0x20; the same byte must come back in the
// middle of the handshake.
const Bytes kPoll = {0x05, 0x25};

// The read request of step 30 at bus address 5, worked out by hand.
const Bytes kStep30Request = HexBytes("01 25 02 4A 30 35 30 30 30 31 30 30 30 45 37 42 03");

// Relies on the table holding the steps in order from 30 without gaps: step 31 is index 1. For a
// step outside the table, at throws.
const RecordBlock& BlockOfStep(int step) {
  return kRecordBlocks.at(static_cast<std::size_t>(step - 30));
}

// A well-formed reply to the block's read, with the same value in all its registers, so that one
// record byte is enough to recognise it.
Bytes ReplyFor(const RecordBlock& block, unsigned char fill, bool etx = false) {
  return DataReply(0x25, block.area, block.start,
                   Bytes(static_cast<std::size_t>(block.count), fill), etx);
}

// Whether the record holds the peer's registers for every block before `step`.
void ExpectPeerRegistersBefore(const Bytes& record, int step) {
  for (const RecordBlock& block : kRecordBlocks) {
    // Stops at the first later block, which is enough because the table is sorted by step. Passing
    // 45, one past the last step, checks the whole table.
    if (block.step >= step) break;
    for (int k = 0; k < block.count; ++k) {
      EXPECT_EQ(record.at(block.offset + static_cast<unsigned int>(k)),
                ScriptedPeer::Register(block.area, block.start + k))
          << "step " << block.step << " byte " << k;
    }
  }
}

class PollCycle : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests below can rely on a
  // configured device at address 5.
  void SetUp() override { ASSERT_TRUE(h.Configure(300)); }

  // Runs steps 30 up to (not including) `stop_step`, each answered by the peer.
  void RunUpTo(int stop_step) {
    // Two answers per step: the handshake, then the data reply that advances step_. On return the
    // poll frame of stop_step has been sent and phase_ is false, so the next bytes fed are judged
    // as its handshake. stop_step may be 44 at most, because step_ stays at 44 once a round is
    // complete.
    h.device->RefreshStatus();
    while (h.device->step_ < stop_step) {
      ASSERT_TRUE(h.Feed(peer.Answer(h.port->Last())));
      ASSERT_TRUE(h.Feed(peer.Answer(h.port->Last())));
    }
  }

  DeviceHarness h;
  ScriptedPeer peer;
};

TEST_F(PollCycle, AFullRoundFillsTheRecordAndPublishesItOnceAtTheEnd) {
  CaptureStdout();
  h.device->RefreshStatus();
  for (const RecordBlock& block : kRecordBlocks) {
    EXPECT_EQ(h.port->Last(), kPoll) << "each exchange opens with the poll frame";
    EXPECT_TRUE(h.Feed(peer.Answer(h.port->Last())));
    EXPECT_EQ(h.port->Last().size(), 17u) << "step " << block.step;
    EXPECT_TRUE(h.controller->published.empty()) << "nothing is published before step 44";
    EXPECT_TRUE(h.Feed(peer.Answer(h.port->Last()))) << "step " << block.step;
  }
  const std::string trace = GetCapturedStdout();
  // Fifteen steps with a poll frame and a read request each. Completing step 44 sends no further
  // poll.
  EXPECT_EQ(h.port->frames.size(), 30u);
  EXPECT_EQ(h.port->frames[1], kStep30Request);
  ASSERT_EQ(peer.reads.size(), kRecordBlocks.size()) << "every request well formed";
  for (std::size_t i = 0; i < kRecordBlocks.size(); ++i) {
    const RecordBlock& block = kRecordBlocks[i];
    EXPECT_EQ(peer.reads[i], (PeerRead{block.area, block.start, block.count}))
        << "step " << block.step << " asked area " << peer.reads[i].area << " from "
        << peer.reads[i].start << " count " << peer.reads[i].count;
  }
  ASSERT_EQ(h.controller->published.size(), 1u);
  const PublishedRecord& record = h.controller->published[0];
  EXPECT_EQ(record.record_id, 5112);
  ASSERT_EQ(record.bytes.size(), kRecordSize);
  // The record starts with the configured 300 in four bytes, lowest first: 300 = 0x12C gives 2C 01
  // 00 00.
  EXPECT_EQ(Bytes(record.bytes.begin(), record.bytes.begin() + 4), (Bytes{0x2C, 0x01, 0, 0}));
  ExpectPeerRegistersBefore(record.bytes, 45);
  EXPECT_EQ(h.controller->history.size(), 1u);
  // The step is not set back on completion; the next RefreshStatus does that.
  EXPECT_EQ(h.device->step_, 44);
  EXPECT_FALSE(h.device->phase_);
  EXPECT_EQ(h.device->resets, 1) << "only round completion resets";
  EXPECT_NE(trace.find("here 3\nprocess_payload 1\nprocess_payload 2\nprocess_payload 3\n"),
            std::string::npos);
  // Searches again from one character behind the first match, so a second occurrence anywhere in
  // the round would be found.
  EXPECT_EQ(trace.find("process_payload 2", trace.find("process_payload 2") + 1), std::string::npos)
      << "printed for step 30 only";
  EXPECT_NE(trace.find("here 3\nprocess_payload 1\nrvSize is 0\n"), std::string::npos);
}

// The host drops a trace nobody reads by pointing stdout at a stream open only for
// reading: a round then writes nothing at all, neither through stdout (a write tried on it
// would set its error flag) nor through std::cout (which writes to the process's standard
// output as it was at start), and completes as before.
TEST_F(PollCycle, ARoundWritesNoTraceWhenStandardOutputTakesNone) {
  std::FILE* dropping = std::fopen("/dev/null", "re");
  ASSERT_NE(dropping, nullptr);
  // Captures the process's real standard output as well, which catches text that goes out through
  // std::cout and so bypasses the swapped stdout pointer.
  CaptureStdout();
  std::fflush(stdout);
  std::FILE* const saved = stdout;
  stdout = dropping;
  // The result is kept and judged after stdout has been put back. An ASSERT between the two
  // assignments could return early and leave the later tests printing to the read-only stream.
  const bool ran = h.RunRound(peer);
  stdout = saved;
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_TRUE(ran);
  EXPECT_EQ(std::ferror(dropping), 0) << "a write was tried on the dropping stream";
  std::fclose(dropping);
  ASSERT_EQ(h.controller->published.size(), 1u);
  ExpectPeerRegistersBefore(h.controller->published[0].bytes, 45);
}

TEST_F(PollCycle, RepliesWithEtxBeforeEotWorkToo) {
  peer.with_etx = true;
  CaptureStdout();
  EXPECT_TRUE(h.RunRound(peer));
  GetCapturedStdout();
  EXPECT_EQ(h.controller->published.size(), 1u);
}

TEST_F(PollCycle, AnswersSplitIntoSingleBytesAreJudgedWhenComplete) {
  h.device->RefreshStatus();
  // The handshake is judged at its third byte. Until then process returns true, which means that
  // more input is awaited, and sends nothing.
  EXPECT_TRUE(h.Feed({0x16}));
  EXPECT_TRUE(h.Feed({0x25}));
  EXPECT_EQ(h.port->frames.size(), 1u) << "no request before the third byte";
  EXPECT_TRUE(h.Feed({0x06}));
  EXPECT_TRUE(h.device->phase_);
  const Bytes reply = ReplyFor(BlockOfStep(30), 0x42);
  CaptureStdout();
  // Feeds all but the final EOT, the byte that makes a reply complete.
  for (std::size_t i = 0; i + 1 < reply.size(); ++i) EXPECT_TRUE(h.Feed({reply[i]}));
  EXPECT_EQ(GetCapturedStdout(), "") << "an incomplete reply is not judged";
  EXPECT_EQ(h.device->step_, 30);
  CaptureStdout();
  EXPECT_TRUE(h.Feed({reply.back()}));
  GetCapturedStdout();
  EXPECT_EQ(h.device->step_, 31);
  // The first block's registers start at record byte 4, right behind the four-byte number at the
  // front.
  EXPECT_EQ(h.device->Record()[4], 0x42);
}

TEST_F(PollCycle, BytesBehindTheHandshakeAreDropped) {
  h.device->RefreshStatus();
  EXPECT_TRUE(h.Feed({0x16, 0x25, 0x06, 0x30, 0x31}));
  // Were 0x30 and 0x31 kept, they would stand in front of the data reply, shift its pairs and
  // spoil its check.
  EXPECT_EQ(h.device->recv_len_, 0u);
  const Bytes reply = ReplyFor(BlockOfStep(30), 0x01);
  CaptureStdout();
  EXPECT_TRUE(h.Feed(reply));
  GetCapturedStdout();
  EXPECT_EQ(h.device->step_, 31);
}

TEST_F(PollCycle, AReplyWithTrailingBytesWaitsForALaterEot) {
  h.device->RefreshStatus();
  h.Feed(kHandshake);
  Bytes reply = ReplyFor(BlockOfStep(30), 0x01);
  reply.push_back(0x30);
  CaptureStdout();
  // Completeness is judged by the last byte held. That is 0x30 here, so the EOT one position
  // earlier does not count and the reply stays in the buffer.
  EXPECT_TRUE(h.Feed(reply));
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(h.device->recv_len_, reply.size());
  CaptureStdout();
  EXPECT_TRUE(h.Feed({0x04}));
  const std::string trace = GetCapturedStdout();
  // The whole buffer is judged as one reply: the old EOT and the extra byte make
  // one more pair, which decodes as 0 and leaves the sum right.
  EXPECT_NE(trace.find(" 20:00 \nhere 2\nhere 3\n"), std::string::npos) << trace;
  // Pairs 0 to 19 are the five header pairs, the fourteen registers and the checksum. The surplus
  // pair 20 lies behind them and does not get the block refused.
  EXPECT_EQ(h.device->step_, 31);
}

struct FailureCase {
  const char* name;
  int reach_step;  // the step whose exchange fails
  bool in_reply;   // false: the handshake fails; true: the data reply
  Bytes answer;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Each row runs on a fresh PollCycle fixture, so the counters start from a newly configured
// device.
class ExchangeFailures : public PollCycle, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ExchangeFailures, EndTheExchangeWithResetAndFalse) {
  const FailureCase& c = GetParam();
  RunUpTo(c.reach_step);
  if (c.in_reply) {
    ASSERT_TRUE(h.Feed(kHandshake));
  }
  // Taken after the exchange has been brought to the point of failure, so that the differences
  // below belong to the one bad answer.
  const int resets = h.device->resets;
  const bool phase = h.device->phase_;
  const std::size_t frames = h.port->frames.size();
  CaptureStdout();
  EXPECT_FALSE(h.Feed(c.answer));
  GetCapturedStdout();
  EXPECT_EQ(h.device->resets, resets + 1);
  EXPECT_EQ(h.device->step_, c.reach_step) << "a failure never advances the step";
  // A refused data reply leaves phase_ true and a refused handshake leaves it false: the reset
  // empties the buffer but does not go back to polling.
  EXPECT_EQ(h.device->phase_, phase);
  EXPECT_EQ(h.device->recv_len_, 0u) << "the host's Reset empties the buffer";
  EXPECT_EQ(h.port->frames.size(), frames) << "nothing more is sent";
  EXPECT_TRUE(h.controller->published.empty());
}

// The wrong checksum is that of a reply whose data pair reads 08 in place of 07: 0x71 + 0x10 +
// 0x01 + 0x08 + 0x77 = 0x101, whose low byte is 1 and not 0. The overflow row is one byte longer
// than the 4096 the buffer holds.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExchangeFailures,
    ::testing::Values(FailureCase{"HandshakeNotSyn", 30, false, {0x15, 0x25, 0x06}},
                      FailureCase{"HandshakeOtherAddress", 33, false, {0x16, 0x26, 0x06}},
                      FailureCase{"HandshakeNotAck", 44, false, {0x16, 0x25, 0x15}},
                      FailureCase{"LateDataReplyAsHandshake", 31, false, {0x01, 0x25, 0x02, 0x4A}},
                      FailureCase{
                          "WrongChecksum", 37, true,
                          HexBytes("01 25 02 4A 31 30 30 30 30 30 30 30 30 31 30 38 37 37 04")},
                      FailureCase{"Overflow", 30, true, Bytes(4097, 0x30)}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PollCycle, AFailedStepKeepsTheBlocksStoredBeforeIt) {
  // A copy from before the round, against which the part of the record that the round has not
  // reached is compared.
  const Bytes before = h.device->Record();
  RunUpTo(37);
  h.Feed(kHandshake);
  CaptureStdout();
  EXPECT_FALSE(h.Feed(HexBytes("01 25 02 4A 30 30 04")));  // sum 0x71: wrong
  GetCapturedStdout();
  const Bytes after = h.device->Record();
  ExpectPeerRegistersBefore(after, 37);
  // Byte 91 onwards must be as it was before the round: neither the failed reply nor the steps
  // before it may write there.
  EXPECT_EQ(Bytes(after.begin() + 91, after.end()), Bytes(before.begin() + 91, before.end()));
  EXPECT_TRUE(h.controller->published.empty());
}

TEST_F(PollCycle, TheBufferMayFillToExactlyItsCapacity) {
  h.device->RefreshStatus();
  h.Feed(kHandshake);
  // The filler contains no EOT, so nothing is judged and the bytes pile up: 4000 + 96 = 4096 fits,
  // and the single byte after that is refused and empties the buffer.
  EXPECT_TRUE(h.Feed(Bytes(4000, 0x30)));
  EXPECT_TRUE(h.Feed(Bytes(96, 0x30)));
  EXPECT_EQ(h.device->recv_len_, 4096u);
  EXPECT_FALSE(h.Feed({0x30}));
  EXPECT_EQ(h.device->recv_len_, 0u);
}

TEST_F(PollCycle, AHugeChunkLengthCannotWrapTheOverflowTest) {
  h.device->RefreshStatus();
  h.Feed(kHandshake);
  // With 10 bytes held, adding UINT_MAX - 5 in 32 bits would give 4 and seem to fit. The pointer
  // passed below has one byte behind it, so copying that length would run far out of bounds.
  h.Feed(Bytes(10, 0x30));
  unsigned char byte = 0x30;
  // A length near the top of unsigned int would wrap `recv_len_ + len`; it must be
  // refused before a single byte is read.
  EXPECT_FALSE(h.device->process(&byte, UINT_MAX - 5));
  EXPECT_EQ(h.device->resets, 1);
}

TEST_F(PollCycle, ChunksTheGateRefusesChangeNothing) {
  h.device->RefreshStatus();
  unsigned char byte = 0x16;
  // A null pointer or a zero length is answered with true and causes no reset, so an empty read by
  // the host does not end the exchange in progress.
  EXPECT_TRUE(h.device->process(nullptr, 3));
  EXPECT_TRUE(h.device->process(&byte, 0));
  EXPECT_EQ(h.device->recv_len_, 0u);
  EXPECT_EQ(h.device->resets, 0);
}

TEST_F(PollCycle, RefreshStatusRestartsTheRoundFromStepThirty) {
  RunUpTo(33);
  h.Feed(kHandshake);
  h.Feed({0x01, 0x25});  // part of a reply still held
  const int discards = h.port->discards;
  EXPECT_TRUE(h.device->RefreshStatus());
  EXPECT_EQ(h.device->step_, 30);
  EXPECT_FALSE(h.device->phase_);
  EXPECT_EQ(h.device->recv_len_, 0u) << "the host empties the buffer for a new round";
  EXPECT_EQ(h.port->discards, discards + 1) << "and drops stale input on the line";
  EXPECT_EQ(h.port->Last(), kPoll);
  // Accepted as a handshake, which shows that the two held reply bytes are gone and that phase_ is
  // back at the start of an exchange.
  EXPECT_TRUE(h.Feed(kHandshake));
}

// Before InitSetting the poll frame and the handshake test use the address character
// 0x20 kept in the poll frame, while the request builders take 0x25 from the default
// bus address 5.
TEST(PollCycleBeforeConfiguration, PollsWith0x20AndRequestsWith0x25) {
  // Built without the PollCycle fixture, whose SetUp would configure the device first.
  DeviceHarness h;
  h.device->RefreshStatus();
  EXPECT_EQ(h.port->Last(), (Bytes{0x05, 0x20}));
  EXPECT_TRUE(h.Feed({0x16, 0x20, 0x06}));
  EXPECT_EQ(h.port->Last(), kStep30Request);
  EXPECT_EQ(h.device->resets, 0);
}

TEST(PollCycleBeforeConfiguration, RefusesTheHandshakeOfAddressFive) {
  DeviceHarness h;
  h.device->RefreshStatus();
  // The middle byte is compared with the 0x20 of the poll frame just sent, so 0x25 is refused
  // although the request builders would use it.
  EXPECT_FALSE(h.Feed({0x16, 0x25, 0x06}));
  EXPECT_EQ(h.device->resets, 1);
  EXPECT_EQ(h.port->frames.size(), 1u) << "no request follows";
}

// One log of the frames written and the trace: "process_payload 3" comes after the
// poll frame of step 31 has been written.
TEST_F(PollCycle, TheFirstBlocksTraceSurroundsTheNextPollFrame) {
  // Sends the port's frames into the same captured output as the trace. Separate recordings could
  // not show which of the two came first.
  h.port->echo_to_stdout = true;
  CaptureStdout();
  h.device->RefreshStatus();
  ASSERT_TRUE(h.Feed(kHandshake));
  ASSERT_TRUE(h.Feed(ReplyFor(BlockOfStep(30), 0x01)));
  const std::string log = GetCapturedStdout();
  const std::string tail =
      "\nhere 2\n"
      "here 3\n"
      "process_payload 1\n"
      "process_payload 2\n"
      "port: 05 25\n"
      "process_payload 3\n";
  ASSERT_GE(log.size(), tail.size()) << log;
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
  // rfind with position 0 matches at the very start or not at all, so this tests how the log
  // begins.
  EXPECT_EQ(log.rfind("port: 05 25\nport: 01 25 02 4A 30 35 ", 0), 0u)
      << "the poll frame and the request went out before any trace\n"
      << log;
}

// After a full round step_ is still 44 and phase_ is false, so a handshake nobody polled for is
// taken as the start of step 44 again. Its reply publishes a second record.
TEST_F(PollCycle, AHandshakeAfterStepFortyFourRepeatsItsReadAndCompletesAgain) {
  CaptureStdout();
  ASSERT_TRUE(h.RunRound(peer));
  EXPECT_TRUE(h.Feed(kHandshake));
  // Area 16 from 0, count 1: fields 10 00 00 00 01, checksum 0x100 - 0x82 = 0x7E.
  EXPECT_EQ(h.port->Last(), HexBytes("01 25 02 4A 31 30 30 30 30 30 30 30 30 31 37 45 03"));
  EXPECT_TRUE(h.Feed(peer.Answer(h.port->Last())));
  GetCapturedStdout();
  EXPECT_EQ(h.controller->published.size(), 2u);
}

TEST_F(PollCycle, AStepWithoutAnExchangeSendsNothingAndStoresNothing) {
  int ret_len = 0;
  const std::string unknown = R"({"signal_id": "nothing"})";
  // An unknown signal_id is still answered with 0 and moves step_ to 310, a step for which there
  // is neither a request to send nor a block to store.
  ASSERT_EQ(h.device->DeviceIoControl(310, unknown.data(), static_cast<int>(unknown.size()),
                                      nullptr, 0, ret_len),
            0);
  EXPECT_EQ(h.device->step_, 310);
  const std::size_t frames = h.port->frames.size();
  // The handshake is accepted and sets phase_ as usual, but no frame follows it.
  EXPECT_TRUE(h.Feed(kHandshake));
  EXPECT_TRUE(h.device->phase_);
  EXPECT_EQ(h.port->frames.size(), frames);
  const Bytes before = h.device->Record();
  CaptureStdout();
  EXPECT_TRUE(h.Feed(HexBytes("01 25 02 4A 31 30 30 30 30 30 30 30 30 31 30 37 37 37 04")));
  const std::string trace = GetCapturedStdout();
  EXPECT_NE(trace.find("here 3\nprocess_payload 1\n"), std::string::npos);
  EXPECT_EQ(trace.find("process_payload 2"), std::string::npos);
  // A reply with a right sum ends the phase, while step_ stays at 310: no block is stored and no
  // poll for another step goes out.
  EXPECT_FALSE(h.device->phase_);
  EXPECT_EQ(h.device->step_, 310);
  EXPECT_EQ(h.device->Record(), before);
  EXPECT_EQ(h.port->frames.size(), frames);
}

struct ReplyLengthCase {
  const char* name;
  std::size_t data_bytes;  // step 30 asks for 14
  bool etx;
  bool accepted;
};

void PrintTo(const ReplyLengthCase& c, std::ostream* os) { *os << c.name; }

// Joins the poll fixture with the reply lengths, so the rows share the configured device and
// RunUpTo.
class ReplyLengths : public PollCycle, public ::testing::WithParamInterface<ReplyLengthCase> {};

// A reply under a right checksum that carries fewer data bytes than the block asks for
// would leave the block's tail to its checksum pair and to an earlier reply's bytes.
TEST_P(ReplyLengths, AShortReplyIsRefusedAndStoresNothing) {
  const ReplyLengthCase& c = GetParam();
  // Puts the peer's values into the block first. A wrongly stored reply of 0xAB bytes would then
  // show as a change against the copy taken below.
  RunUpTo(31);  // step 30 stored the peer's registers
  h.device->RefreshStatus();
  h.Feed(kHandshake);
  const Bytes before = h.device->Record();
  const int resets = h.device->resets;
  CaptureStdout();
  const bool result = h.Feed(DataReply(0x25, 5, 1, Bytes(c.data_bytes, 0xAB), c.etx));
  const std::string trace = GetCapturedStdout();
  // "here 3" is printed once the sum is right, so a refusal after it comes from the missing data
  // and not from the checksum.
  EXPECT_NE(trace.find("\nhere 2\nhere 3\n"), std::string::npos) << "the check's trace stands";
  if (c.accepted) {
    EXPECT_TRUE(result);
    EXPECT_EQ(h.device->step_, 31);
    // The last of the block's 14 registers, which start at record byte 4.
    EXPECT_EQ(h.device->Record()[4 + 13], 0xAB);
    return;
  }
  EXPECT_FALSE(result);
  EXPECT_EQ(h.device->resets, resets + 1);
  EXPECT_EQ(trace.find("process_payload"), std::string::npos) << trace;
  EXPECT_EQ(h.device->Record(), before) << "not a byte of the block is stored";
  EXPECT_EQ(h.device->step_, 30);
  // The exchange still waits for its data reply at step 30, as after a wrong checksum.
  EXPECT_TRUE(h.device->phase_);
  EXPECT_EQ(h.port->Last(), kStep30Request) << "nothing more is sent";
}

// The limit lies between 13 and 14 data bytes, with or without ETX: the extra byte of an ETX must
// not make up for a missing register. One register more than asked for is accepted.
INSTANTIATE_TEST_SUITE_P(Cases, ReplyLengths,
                         ::testing::Values(ReplyLengthCase{"OneByte", 1, false, false},
                                           ReplyLengthCase{"OneShort", 13, false, false},
                                           ReplyLengthCase{"OneShortWithEtx", 13, true, false},
                                           ReplyLengthCase{"Exact", 14, false, true},
                                           ReplyLengthCase{"ExactWithEtx", 14, true, true},
                                           ReplyLengthCase{"OneMore", 15, false, true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
