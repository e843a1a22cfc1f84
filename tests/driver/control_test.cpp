// Remote control: requests that start a write exchange, their refusals, and the
// read-back of the device's answer.

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "device_harness.h"

namespace {

// The peer's reply to a poll; once it is fed, the device sends its write request. 0x25 is the
// address character for bus address 5, so both frames fit only a device left at that address.
const Bytes kHandshake = {0x16, 0x25, 0x06};
const Bytes kPoll = {0x05, 0x25};
// Preset into result words, so that a word the device never wrote can be told from the real
// results -1, 1 and 3.
constexpr int kUntouched = 0x5A5A5A5A;

// Each test starts from a configured device that has sent nothing yet. Request() opens an
// exchange, h.Feed() plays the peer, and ReadBack() asks for the outcome: -1 while unanswered, 1
// after 0x06, 3 after 0x15.
class Control : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.Configure(300)); }

  // Presets both outputs again before the call, so a value left by an earlier request cannot pass
  // for one written by this one.
  int Request(int code, const std::string& text, int out_len = 4) {
    out = kUntouched;
    ret_len = -7;
    return h.device->DeviceIoControl(code, text.data(), static_cast<int>(text.size()), &out,
                                     out_len, ret_len);
  }
  // Code 0 with no text is the query for the last outcome. A buffer below four bytes yields length
  // 0 and leaves the word alone, in which case kUntouched is returned.
  int ReadBack(int out_len = 4) {
    int word = kUntouched;
    int len = -7;
    EXPECT_EQ(h.device->DeviceIoControl(0, nullptr, 0, &word, out_len, len), 0);
    EXPECT_EQ(len, out_len >= 4 ? 4 : 0);
    return word;
  }
  // Whether the last request started a write: a poll frame went out and 1 came back.
  void ExpectStarted(int step) {
    EXPECT_EQ(h.port->Last(), kPoll);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(ret_len, 4);
    EXPECT_EQ(h.device->step_, step);
    EXPECT_FALSE(h.device->phase_);
    EXPECT_EQ(h.device->control_result_, -1);
  }
  // Holds only while no frame has gone out earlier in the test, because the port keeps them all.
  // step_ takes the request code even when the request is refused, so it is compared with the code
  // and not with its former value.
  void ExpectNothingStarted(int code) {
    EXPECT_TRUE(h.port->frames.empty());
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(ret_len, -7);
    EXPECT_EQ(h.device->step_, code);
    EXPECT_EQ(h.device->control_result_, -1);
  }

  DeviceHarness h;
  int out = kUntouched;
  int ret_len = -7;
};

TEST_F(Control, SetValueWritesThroughTheHandshakeAndReadsBackTheAck) {
  EXPECT_EQ(Request(310, R"({"signal_id": "150800310010", "SetValue": "25"})"), 0);
  ExpectStarted(106);
  EXPECT_EQ(h.device->write_value_, 25);
  EXPECT_TRUE(h.Feed(kHandshake));
  // The value 25 is 0x19 and travels as the two characters "19" (31 39), just ahead of the last
  // two digits and the closing 03.
  EXPECT_EQ(h.port->Last(), HexBytes("01 25 02 49 30 35 30 30 30 32 31 39 37 30 03"));
  EXPECT_EQ(ReadBack(), -1) << "no answer yet";
  EXPECT_FALSE(h.Feed({0x06}));
  EXPECT_EQ(ReadBack(), 1);
  EXPECT_EQ(ReadBack(), 1) << "reading back changes nothing";
  EXPECT_EQ(h.device->resets, 1);
  EXPECT_TRUE(h.controller->published.empty()) << "a write publishes no record";
}

struct SignalCase {
  int code;
  const char* request;
  int step;
  const char* write_frame;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing row would be shown as
// raw bytes, pointers included.
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.code << " " << c.request; }

class Signals : public Control, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Signals, StartTheirWriteStep) {
  const SignalCase& c = GetParam();
  EXPECT_EQ(Request(c.code, c.request), 0);
  ExpectStarted(c.step);
  EXPECT_TRUE(h.Feed(kHandshake));
  EXPECT_EQ(SpacedHex(h.port->Last()), SpacedHex(HexBytes(c.write_frame)));
}

// Value -1 travels as "FF". The code 320 rows take no value from the request: SetValue "9" still
// ends in the data digits "00". The last row has a comment inside its JSON, which the reader must
// accept. In a new row, the byte spelled by the last two digits plus the four bytes spelled before
// it give 0x90 modulo 256, as in 05 + 00 + 02 + 19 + 70 (hex).
INSTANTIATE_TEST_SUITE_P(
    Table, Signals,
    ::testing::Values(SignalCase{310, R"({"signal_id": "150800310010", "SetValue": 25})", 106,
                                 "01 25 02 49 30 35 30 30 30 32 31 39 37 30 03"},
                      SignalCase{310, R"({"signal_id": "150800340010", "SetValue": "-1"})", 110,
                                 "01 25 02 49 30 35 30 30 30 35 46 46 38 37 03"},
                      SignalCase{320, R"({"signal_id": "140800280010"})", 100,
                                 "01 25 02 49 31 30 30 30 30 30 30 31 37 46 03"},
                      SignalCase{320, R"({"signal_id": "140800300010", "SetValue": "9"})", 102,
                                 "01 25 02 49 31 30 30 30 30 30 30 30 38 30 03"},
                      SignalCase{320, "{\"signal_id\": \"140800280010\" /* switch on */}", 100,
                                 "01 25 02 49 31 30 30 30 30 30 30 31 37 46 03"}),
    [](const auto& row) {
      // Step 100 occurs in two rows, so the row index is needed to keep the test names unique, as
      // GoogleTest demands.
      return "Step" + std::to_string(row.param.step) + "_" + std::to_string(row.index);
    });

// Only the low eight bits survive: 300 - 256 = 44, and 4294967340 is 2^32 + 44, so again 44. 10^20
// and 10^21 are multiples of 256, which leaves 1 for both long texts. All cases share one device,
// so each request also takes over from the one before.
TEST_F(Control, SetValueTextIsReadLikeAtoiAndCutToEightBits) {
  struct Case {
    const char* set_value;  // JSON text of the member
    int byte;
  } cases[] = {
      {R"("300")", 44},
      {R"("256")", 0},
      {R"("-1")", 255},
      {R"("12abc")", 12},
      {R"("12.7")", 12},
      {R"(" 7")", 7},
      {"25", 25},
      {"12.7", 12},
      {R"("+5")", 5},
      {R"("-0")", 0},
      // Beyond the range of int the value is still taken modulo 256 exactly.
      {R"("4294967340")", 44},
      {R"("1000000000000000000001")", 1},
      {R"("-99999999999999999999")", 1},
      // A JSON number that large is a double whose text is "1e+20".
      {"99999999999999999999", 1},
  };
  for (const Case& c : cases) {
    const std::string text =
        std::string(R"({"signal_id": "150800310010", "SetValue": )") + c.set_value + "}";
    EXPECT_EQ(Request(310, text), 0) << text;
    // The cast makes the comparison one of byte values, so 255 matches even where the member holds
    // -1.
    EXPECT_EQ(static_cast<unsigned char>(h.device->write_value_), c.byte) << text;
  }
}

TEST_F(Control, SetValueWithoutADigitIsRejectedAndSendsNothing) {
  // Read as atoi would, these texts give 0, and 0 would be written to the device.
  for (const char* set_value :
       {R"("")", R"("abc")", "true", "false", R"("  ")", R"("-")", R"("+x1")", R"(" -abc")"}) {
    DeviceHarness fresh;
    ASSERT_TRUE(fresh.Configure(1));
    // A recognisable old value, to show below that a rejected text does not overwrite it.
    fresh.device->write_value_ = 0x33;
    const std::string text =
        std::string(R"({"signal_id": "150800340010", "SetValue": )") + set_value + "}";
    int word = kUntouched, len = -7;
    EXPECT_EQ(fresh.device->DeviceIoControl(310, text.data(), static_cast<int>(text.size()), &word,
                                            4, len),
              -1)
        << text;
    EXPECT_TRUE(fresh.port->frames.empty()) << text;
    EXPECT_EQ(word, kUntouched) << text;
    EXPECT_EQ(len, -7) << text;
    EXPECT_EQ(fresh.device->step_, 310) << text;
    EXPECT_EQ(fresh.device->control_result_, -1) << text;
    EXPECT_EQ(fresh.device->write_value_, 0x33) << text;
  }
}

// The return value 0 is also what a started write gives; only the empty port and the untouched
// outputs tell the two apart. Covered are missing, null and empty members, a known signal sent
// under the other code, and an identifier one digit short.
TEST_F(Control, UnrecognisedRequestsReturnZeroAndSendNothing) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {310, R"({"signal_id": ""})"},
      {310, R"({"signal_id": null, "SetValue": 1})"},
      {310, R"({"SetValue": 1})"},
      {310, R"({"signal_id": "150800310010"})"},
      {310, R"({"signal_id": "150800310010", "SetValue": null})"},
      {310, R"({"signal_id": "140800280010", "SetValue": 1})"},
      {320, R"({"signal_id": "150800310010", "SetValue": 1})"},
      {320, R"({"signal_id": "14080028001"})"},
      // Texts that are no object, or whose members have no text form.
      {310, "[1, 2]"},
      {320, "3"},
      {320, R"("140800280010")"},
      {320, "null"},
      {320, R"({"signal_id": ["140800280010"]})"},
      {320, R"({"signal_id": {"id": "140800280010"}})"},
      {310, R"({"signal_id": "150800310010", "SetValue": [25]})"},
      {310, R"({"signal_id": "150800310010", "SetValue": {"v": 25}})"},
  };
  for (const Case& c : cases) {
    // A new device for each row, so that an empty port and step_ speak for this request alone.
    DeviceHarness fresh;
    ASSERT_TRUE(fresh.Configure(1));
    int word = kUntouched, len = -7;
    const std::string text = c.text;
    EXPECT_EQ(fresh.device->DeviceIoControl(c.code, text.data(), static_cast<int>(text.size()),
                                            &word, 4, len),
              0)
        << text;
    EXPECT_TRUE(fresh.port->frames.empty()) << text;
    EXPECT_EQ(word, kUntouched) << text;
    EXPECT_EQ(len, -7) << text;
    EXPECT_EQ(fresh.device->step_, c.code) << text;
    EXPECT_EQ(fresh.device->control_result_, -1) << text;
  }
}

TEST_F(Control, RejectedTextsReturnMinusOne) {
  const std::string deep(100000, '[');
  const std::string good = R"({"signal_id": "140800280010"})";
  EXPECT_EQ(Request(320, "{"), -1);
  ExpectNothingStarted(320);
  EXPECT_EQ(Request(310, ""), -1);
  // A text cut short by its length.
  ret_len = -7;
  // Ten characters end at {"signal_i, although the full text lies behind them: the length decides
  // where the text ends, not the terminating zero.
  EXPECT_EQ(h.device->DeviceIoControl(320, good.data(), 10, &out, 4, ret_len), -1);
  // Nesting beyond the reader's limit makes it throw; that is a rejected text too.
  EXPECT_EQ(Request(320, deep), -1);
  ExpectNothingStarted(320);
}

// A negative length, or a null pointer with a positive length, gives -1. Null with length 0 is
// different: ReadBack() relies on it for code 0.
TEST_F(Control, ImpossibleTextBuffersAreRejectedUnread) {
  int len = -7;
  EXPECT_EQ(h.device->DeviceIoControl(320, "{}", -1, &out, 4, len), -1);
  EXPECT_EQ(h.device->DeviceIoControl(320, "{}", INT_MIN, &out, 4, len), -1);
  EXPECT_EQ(h.device->DeviceIoControl(320, nullptr, 12, &out, 4, len), -1);
  EXPECT_EQ(len, -7);
  EXPECT_TRUE(h.port->frames.empty());
}

TEST_F(Control, AResultWordNeedsFourBytesOfRoom) {
  EXPECT_EQ(Request(320, R"({"signal_id": "140800280010"})", 3), 0);
  EXPECT_EQ(h.port->Last(), kPoll) << "the write starts anyway";
  EXPECT_EQ(out, kUntouched);
  // A start without room leaves the length as it was, whereas the code 0 query sets it to 0.
  EXPECT_EQ(ret_len, -7);
  EXPECT_EQ(ReadBack(3), kUntouched);
  EXPECT_EQ(ReadBack(-1), kUntouched);
  int len = -7;
  EXPECT_EQ(h.device->DeviceIoControl(0, nullptr, 0, nullptr, 4, len), 0);
  EXPECT_EQ(len, 0) << "no buffer is no room";
}

TEST_F(Control, TheFirstAnswerByteDecidesAndLaterBytesCannotOverturnIt) {
  EXPECT_EQ(ReadBack(), -1) << "nothing before any request";
  Request(320, R"({"signal_id": "140800300010"})");
  h.Feed(kHandshake);
  // The refusal comes first, so the two 0x06 bytes in the same chunk do not count.
  EXPECT_FALSE(h.Feed({0x15, 0x06, 0x06}));
  EXPECT_EQ(ReadBack(), 3);
  // A stray ACK in a later chunk still ends the exchange, but a refused write
  // must not be reported as acknowledged.
  EXPECT_FALSE(h.Feed({0x06}));
  EXPECT_EQ(ReadBack(), 3);
  // Both chunks ended the exchange, so both caused a reset. step_ and phase_ stay as they were,
  // which is why a late byte still reaches the answer check and the first outcome has to be held.
  EXPECT_EQ(h.device->resets, 2);
  EXPECT_EQ(h.device->step_, 102);
  EXPECT_TRUE(h.device->phase_);

  // Nor does a stray refusal behind an acknowledgement.
  Request(320, R"({"signal_id": "140800280010"})");
  h.Feed(kHandshake);
  EXPECT_FALSE(h.Feed({0x06}));
  EXPECT_FALSE(h.Feed({0x15}));
  EXPECT_EQ(ReadBack(), 1);

  // A new round, then a new request, is judged afresh.
  h.device->RefreshStatus();
  Request(320, R"({"signal_id": "140800300010"})");
  h.Feed(kHandshake);
  EXPECT_FALSE(h.Feed({0x15}));
  EXPECT_EQ(ReadBack(), 3);
}

TEST_F(Control, ASecondRequestRunsLikeTheFirst) {
  Request(320, R"({"signal_id": "140800280010"})");
  h.Feed(kHandshake);
  h.Feed({0x06});
  EXPECT_EQ(Request(310, R"({"signal_id": "150800340010", "SetValue": "7"})"), 0);
  // Includes that control_result_ is back at -1, so the first write's acknowledgement cannot be
  // read as the second's.
  ExpectStarted(110);
  EXPECT_TRUE(h.Feed(kHandshake));
  EXPECT_EQ(h.port->Last(), HexBytes("01 25 02 49 30 35 30 30 30 35 30 37 37 46 03"));
  h.Feed({0x15});
  EXPECT_EQ(ReadBack(), 3);
}

TEST_F(Control, ARequestTakesOverARoundWaitingForItsReply) {
  h.device->RefreshStatus();
  h.Feed(kHandshake);
  ASSERT_TRUE(h.device->phase_);
  h.Feed({0x01, 0x25, 0x02});  // a reply on its way
  // Compared as a difference, because the round started above may have discarded input already.
  const int discards = h.port->discards;
  EXPECT_EQ(Request(320, R"({"signal_id": "140800280010"})"), 0);
  EXPECT_EQ(h.port->discards, discards + 1) << "OpenPort drops stale input";
  EXPECT_EQ(h.device->recv_len_, 0u) << "and the host empties the buffer";
  ExpectStarted(100);
  EXPECT_TRUE(h.Feed(kHandshake));
  EXPECT_EQ(h.port->Last(), HexBytes("01 25 02 49 31 30 30 30 30 30 30 31 37 46 03"));
}

TEST_F(Control, ALateReplyBeforeTheHandshakeEndsTheWriteUnanswered) {
  Request(320, R"({"signal_id": "140800280010"})");
  // The device still waits for the handshake, so this frame is not an answer to the write: the
  // exchange ends and the outcome stays -1.
  EXPECT_FALSE(h.Feed(HexBytes("01 25 02 4A 30 30 04")));
  EXPECT_EQ(ReadBack(), -1);
  EXPECT_EQ(h.port->frames.size(), 1u) << "no write request went out";
}

TEST_F(Control, ARefreshAbandonsAPendingWrite) {
  Request(310, R"({"signal_id": "150800310010", "SetValue": 1})");
  h.device->RefreshStatus();
  // The refresh puts its own first step in place of 106, so the write is dropped and never
  // answered.
  EXPECT_EQ(h.device->step_, 30);
  EXPECT_EQ(ReadBack(), -1);
}

}  // namespace
