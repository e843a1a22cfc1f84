// Frames built by the simulator against the worked examples of the line protocol.

#include "protocol.h"

#include <gtest/gtest.h>

#include <ostream>

#include "sim_test_util.h"

namespace {

using namespace tq8031sim;
using simtest::FromHex;
using simtest::ToHex;

TEST(AddressChar, IsBusAddressPlus0x20Modulo256) {
  EXPECT_EQ(AddressChar(5), 0x25);
  EXPECT_EQ(AddressChar(0), 0x20);
  EXPECT_EQ(AddressChar(0xDF), 0xFF);
  EXPECT_EQ(AddressChar(0xE0), 0x00);
  EXPECT_EQ(AddressChar(0xFF), 0x1F);
}

TEST(HexDigits, OnlyUpperCaseDigitsDecode) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('A'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  // The neighbours of the digit ranges are tried: '/' and ':' sit around '0' to '9', '@' and 'G'
  // around 'A' to 'F', and 0xC1 is 'A' with the top bit set.
  for (int c :
       {int{'a'}, int{'f'}, int{'G'}, int{'/'}, int{':'}, int{'@'}, int{' '}, 0x00, 0x80, 0xC1}) {
    EXPECT_FALSE(HexDigitValue(static_cast<std::uint8_t>(c)).has_value()) << c;
  }
  Bytes out;
  AppendHexByte(out, 0x0A);
  AppendHexByte(out, 0xF1);
  EXPECT_EQ(out, FromHex("30 41 46 31"));  // "0AF1": upper case, high nibble first
}

TEST(Handshake, IsSynAddressAck) {
  EXPECT_EQ(BuildPoll(0x25), FromHex("05 25"));
  EXPECT_EQ(BuildHandshake(0x25), FromHex("16 25 06"));
}

TEST(ReadRequest, MatchesWorkedExample) {
  // The digits read area 05, start 0001, count 000E, checksum 7B. 0x25 + 0x02 + 0x4A + 0x05 + 0x01
  // + 0x0E is 0x85, and 0x7B brings it to 0x100, zero in the low byte.
  EXPECT_EQ(ToHex(BuildReadRequest(AddressChar(5), 5, 1, 14)),
            "01 25 02 4A 30 35 30 30 30 31 30 30 30 45 37 42 03");
}

struct WriteCase {
  std::uint8_t area;
  std::uint16_t reg;
  std::uint8_t value;
  const char* frame;
};

// GoogleTest finds this by argument-dependent lookup and would print raw bytes without it; int{}
// keeps a std::uint8_t from printing as a character.
void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << "area " << int{c.area} << " register " << c.reg << " value " << int{c.value};
}

class WriteRequest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteRequest, MatchesWorkedExample) {
  const WriteCase& c = GetParam();
  EXPECT_EQ(ToHex(BuildWriteRequest(AddressChar(5), c.area, c.reg, c.value)), c.frame);
}

// A write carries no count, only area, register and value. In the last case the sum is 0x176
// before the checksum, so 8A must carry it to 0x200: only the low byte has to be zero.
INSTANTIATE_TEST_SUITE_P(
    Examples, WriteRequest,
    ::testing::Values(WriteCase{16, 0, 1, "01 25 02 49 31 30 30 30 30 30 30 31 37 46 03"},
                      WriteCase{16, 0, 0, "01 25 02 49 31 30 30 30 30 30 30 30 38 30 03"},
                      WriteCase{5, 2, 0x19, "01 25 02 49 30 35 30 30 30 32 31 39 37 30 03"},
                      WriteCase{5, 2, 0xFF, "01 25 02 49 30 35 30 30 30 32 46 46 38 41 03"}));

TEST(DataReply, MatchesWorkedExampleWithAndWithoutEtx) {
  const char* without_etx = "01 25 02 4A 31 30 30 30 30 30 30 30 30 31 30 37 37 37 04";
  EXPECT_EQ(ToHex(BuildDataReply(0x25, 16, 0, Bytes{0x07}, false)), without_etx);
  // ETX stands outside the checksum, so 77 stays the same.
  EXPECT_EQ(ToHex(BuildDataReply(0x25, 16, 0, Bytes{0x07}, true)),
            "01 25 02 4A 31 30 30 30 30 30 30 30 30 31 30 37 37 37 03 04");
}

TEST(DataReply, ChecksumRuleHoldsForEveryDataByteAndBothEndings) {
  // Each data value at each position must keep the master's sum at zero; a checksum
  // computed with a wrapping or off-by-one error fails for some of them.
  for (unsigned value = 0; value < 256; ++value) {
    // With value 0x7F the sum before the checksum is already 0x200, so the checksum must come out
    // as 00.
    const Bytes data{0x00, static_cast<std::uint8_t>(value), 0xFF};
    for (bool etx : {false, true}) {
      const Bytes reply = BuildDataReply(0x25, 11, 0x0102, data, etx);
      ASSERT_TRUE(simtest::MasterAccepts(reply, 0x25)) << ToHex(reply);
      const auto decoded = simtest::DecodeDataReply(reply);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->start, 0x0102u);
      EXPECT_EQ(decoded->data, data);
      EXPECT_EQ(decoded->has_etx, etx);
    }
  }
}

TEST(DataReply, CountFieldCarriesAFullArea) {
  // 256 is 0x0100, so the count needs its high byte; the low byte alone would read 0.
  const Bytes data(256, 0xAB);
  const Bytes reply = BuildDataReply(0x25, 5, 0, data, true);
  // Four leading bytes, then two digits for each of 5 field bytes, 256 data bytes and the
  // checksum, then ETX and EOT: 530 bytes.
  EXPECT_EQ(reply.size(), 4 + 2 * (5 + 256 + 1) + 2u);
  const auto decoded = simtest::DecodeDataReply(reply);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->count, 256u);
  EXPECT_TRUE(simtest::MasterAccepts(reply, 0x25));
}

}  // namespace
