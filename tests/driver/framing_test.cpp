// Request frames, hexadecimal pairs and the data-reply check with its trace.

#include "framing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "recording_port.h"

namespace {

using namespace tq8031;

struct RequestCase {
  const char* name;
  bool read;
  unsigned int address;
  int area, reg, count_or_value;
  const char* frame;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestFrames : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestFrames, AreBuiltByteForByte) {
  const RequestCase& c = GetParam();
  unsigned char frame[64];
  std::fill(std::begin(frame), std::end(frame), 0xEE);
  unsigned int size;
  if (c.read) {
    BuildReadRequest(frame, c.address, c.area, c.reg, c.count_or_value);
    size = kReadRequestSize;
  } else {
    BuildWriteRequest(frame, c.address, c.area, c.reg, static_cast<char>(c.count_or_value));
    size = kWriteRequestSize;
  }
  EXPECT_EQ(SpacedHex(Bytes(frame, frame + size)), SpacedHex(HexBytes(c.frame)));
  EXPECT_EQ(frame[size], 0xEE) << "nothing is written behind the frame";
}

INSTANTIATE_TEST_SUITE_P(
    Examples, RequestFrames,
    ::testing::Values(
        RequestCase{"ReadStep30", true, 5, 5, 1, 14,
                    "01 25 02 4A 30 35 30 30 30 31 30 30 30 45 37 42 03"},
        RequestCase{"WriteStep100", false, 5, 16, 0, 1,
                    "01 25 02 49 31 30 30 30 30 30 30 31 37 46 03"},
        RequestCase{"WriteStep102", false, 5, 16, 0, 0,
                    "01 25 02 49 31 30 30 30 30 30 30 30 38 30 03"},
        RequestCase{"WriteStep106MinusOne", false, 5, 5, 2, -1,
                    "01 25 02 49 30 35 30 30 30 32 46 46 38 41 03"},
        RequestCase{"WriteSetValue25", false, 5, 5, 2, 25,
                    "01 25 02 49 30 35 30 30 30 32 31 39 37 30 03"},
        // Only the low 16 bits of an address travel; a negative one as two's complement.
        RequestCase{"StartAbove16Bits", true, 5, 5, 0x10001, 14,
                    "01 25 02 4A 30 35 30 30 30 31 30 30 30 45 37 42 03"},
        RequestCase{"NegativeStart", true, 5, 5, -2, 1,
                    "01 25 02 4A 30 35 46 46 46 45 30 30 30 31 38 43 03"},
        // Address 0xE0 wraps to the address character 0x00, which the sum uses.
        RequestCase{"AddressWraps", true, 0xE0, 5, 1, 14,
                    "01 00 02 4A 30 35 30 30 30 31 30 30 30 45 41 30 03"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AddressChar, IsLowEightBitsOfAddressPlus0x20) {
  EXPECT_EQ(AddressChar(5), 0x25);
  EXPECT_EQ(AddressChar(0), 0x20);
  EXPECT_EQ(AddressChar(0xF0), 0x10);
  EXPECT_EQ(AddressChar(0xE0), 0x00);
}

TEST(DecodeHexPair, FollowsThePairRule) {
  struct Case {
    unsigned char first, second, value;
  } cases[] = {
      {'0', 'E', 0x0E}, {'A', 'B', 0xAB}, {'a', 'b', 0xAB},   {'f', 'F', 0xFF}, {'7', 0x04, 0x07},
      {'7', 'G', 0x07}, {'G', '1', 0x00}, {0x03, 0x04, 0x00}, {'9', '9', 0x99}, {' ', 'A', 0x00},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeHexPair(c.first, c.second), c.value) << c.first << c.second;
  }
}

// Runs the check into a memory stream and returns the trace.
struct Checked {
  bool accepted;
  std::string trace;
};

Checked Check(const Bytes& reply, unsigned char (&data)[kReplyDataCapacity]) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* trace = open_memstream(&buffer, &size);
  const bool accepted =
      CheckDataReply(reply.data(), static_cast<unsigned int>(reply.size()), data, trace);
  std::fclose(trace);
  Checked result{accepted, std::string(buffer, size)};
  std::free(buffer);
  return result;
}

const char kExampleReply[] = "01 25 02 4A 31 30 30 30 30 30 30 30 30 31 30 37 37 37 04";

TEST(DataReplyCheck, AcceptsTheExampleWithItsExactTrace) {
  unsigned char data[kReplyDataCapacity] = {};
  const Checked c = Check(HexBytes(kExampleReply), data);
  EXPECT_TRUE(c.accepted);
  EXPECT_EQ(c.trace,
            "here 1\n"
            " 01  25  02  4A  31  30  30  30  30  30  30  30  30  31  30  37  37  37  04 "
            "msg end, follow t:\n"
            " 0:10  1:00  2:00  3:00  4:01  5:07  6:77 "
            "\nhere 2\n"
            "here 3\n");
  EXPECT_EQ(data[0], 0x07);
  EXPECT_EQ(data[1], 0x77);
}

// A stream nobody reads (open only for reading, as the host's dropped trace) or none at
// all: the same verdict and data, and nothing even tried on the stream (a write tried on
// it would set its error flag).
TEST(DataReplyCheck, ATraceNobodyReadsIsNotWrittenAndChangesNoVerdict) {
  struct Case {
    const char* reply;
    bool accepted;
    unsigned char first, second;  // data[0], data[1]: the one data pair, then the checksum
  };
  const Case cases[] = {
      {kExampleReply, true, 0x07, 0x77},
      // The example with its checksum one too high: refused, the pairs still taken.
      {"01 25 02 4A 31 30 30 30 30 30 30 30 30 31 30 37 37 38 04", false, 0x07, 0x78},
  };
  for (const Case& c : cases) {
    std::FILE* dropping = std::fopen("/dev/null", "re");
    ASSERT_NE(dropping, nullptr);
    for (std::FILE* trace : {dropping, static_cast<std::FILE*>(nullptr)}) {
      unsigned char data[kReplyDataCapacity] = {};
      const Bytes reply = HexBytes(c.reply);
      EXPECT_EQ(CheckDataReply(reply.data(), static_cast<unsigned int>(reply.size()), data, trace),
                c.accepted)
          << c.reply;
      EXPECT_EQ(data[0], c.first) << c.reply;
      EXPECT_EQ(data[1], c.second) << c.reply;
    }
    EXPECT_EQ(std::ferror(dropping), 0) << "a write was tried on the dropping stream";
    std::fclose(dropping);
  }
}

// Pairs that decode to A..F print in upper case, whichever case the device used.
TEST(DataReplyCheck, PrintsLetterPairsInUpperCase) {
  // Area 16 from 0, count 1, data 0xAB: 0x71 + 0x10 + 0x01 + 0xAB = 0x12D; checksum 0xD3.
  for (const char* reply : {"01 25 02 4A 31 30 30 30 30 30 30 30 30 31 41 42 44 33 04",
                            "01 25 02 4A 31 30 30 30 30 30 30 30 30 31 61 62 64 33 04"}) {
    unsigned char data[kReplyDataCapacity] = {};
    const Checked c = Check(HexBytes(reply), data);
    EXPECT_TRUE(c.accepted) << reply;
    const bool lower = std::string(reply).find("61 62") != std::string::npos;
    EXPECT_EQ(c.trace, std::string("here 1\n"
                                   " 01  25  02  4A  31  30  30  30  30  30  30  30  30  31 ") +
                           (lower ? " 61  62  64 " : " 41  42  44 ") +
                           " 33  04 msg end, follow t:\n"
                           " 0:10  1:00  2:00  3:00  4:01  5:AB  6:D3 "
                           "\nhere 2\n"
                           "here 3\n")
        << reply;
    EXPECT_EQ(data[0], 0xAB);
  }
}

TEST(DataReplyCheck, RejectsAWrongSumAndPrintsIt) {
  unsigned char data[kReplyDataCapacity] = {};
  Bytes reply = HexBytes(kExampleReply);
  reply[15] = '8';  // data pair 07 becomes 08
  const Checked c = Check(reply, data);
  EXPECT_FALSE(c.accepted);
  const std::string tail = "\nhere 2\nMirvane_tq8031 sum is 1\n";
  ASSERT_GE(c.trace.size(), tail.size());
  EXPECT_EQ(c.trace.substr(c.trace.size() - tail.size()), tail);
  EXPECT_EQ(data[0], 0x08) << "decoded pairs are stored before the sum is judged";
}

TEST(DataReplyCheck, PrintsTheSumInLowerCaseHex) {
  unsigned char data[kReplyDataCapacity] = {};
  Bytes reply = HexBytes(kExampleReply);
  reply[17] = '1';  // checksum pair 77 becomes 71: the sum is off by 0xFA
  const Checked c = Check(reply, data);
  EXPECT_FALSE(c.accepted);
  EXPECT_NE(c.trace.find("Mirvane_tq8031 sum is fa\n"), std::string::npos) << c.trace;
}

TEST(DataReplyCheck, IgnoresByteZero) {
  unsigned char data[kReplyDataCapacity] = {};
  Bytes reply = HexBytes(kExampleReply);
  reply[0] = 0x7E;
  EXPECT_TRUE(Check(reply, data).accepted);
}

TEST(DataReplyCheck, EvenLengthEndsWithAPairOnTheEot) {
  unsigned char data[kReplyDataCapacity];
  std::fill(std::begin(data), std::end(data), 0xAA);
  Bytes reply = HexBytes(kExampleReply);
  reply.insert(reply.end() - 1, 0x03);  // ETX before EOT: 20 bytes
  const Checked c = Check(reply, data);
  EXPECT_TRUE(c.accepted);
  EXPECT_NE(c.trace.find(" 6:77  7:00 \nhere 2\nhere 3\n"), std::string::npos) << c.trace;
  EXPECT_EQ(data[2], 0x00) << "the final pair is stored like any other";
  EXPECT_EQ(data[3], 0xAA) << "positions no pair reaches keep their content";
}

TEST(DataReplyCheck, ShortestReplyDecodesOnePairWithTheEot) {
  struct Case {
    unsigned char byte4;
    unsigned char sum_fix;  // byte 1 chosen so that the sum is right
    const char* pairs;
  } cases[] = {{'7', 0x100 - 0x4C - 0x07, " 0:07 "}, {'X', 0x100 - 0x4C, " 0:00 "}};
  for (const Case& c : cases) {
    unsigned char data[kReplyDataCapacity] = {};
    const Bytes reply = {0x01, c.sum_fix, 0x02, 0x4A, c.byte4, 0x04};
    const Checked checked = Check(reply, data);
    EXPECT_TRUE(checked.accepted) << checked.trace;
    EXPECT_NE(checked.trace.find(std::string("follow t:\n") + c.pairs + "\nhere 2"),
              std::string::npos)
        << checked.trace;
  }
}

TEST(DataReplyCheck, PairsBeyondTwentyAreSummedButNotStored) {
  // 22 pairs: five header pairs, sixteen data pairs (0x01 each), the checksum pair.
  Bytes reply = {0x01, 0x25, 0x02, 0x4A};
  unsigned int sum = 0x25 + 0x02 + 0x4A;
  for (int i = 0; i < 5; ++i) reply.insert(reply.end(), {'0', '0'});
  for (int i = 0; i < 16; ++i) {
    reply.insert(reply.end(), {'0', '1'});
    sum += 1;
  }
  const unsigned int check = (0x100 - (sum & 0xFF)) & 0xFF;
  const char* digits = "0123456789ABCDEF";
  reply.push_back(static_cast<unsigned char>(digits[check >> 4]));
  reply.push_back(static_cast<unsigned char>(digits[check & 0xF]));
  reply.push_back(0x04);
  unsigned char data[kReplyDataCapacity] = {};
  const Checked c = Check(reply, data);
  EXPECT_TRUE(c.accepted);
  EXPECT_NE(c.trace.find(" 21:"), std::string::npos) << "pair 21 is printed";
  for (unsigned char d : data) EXPECT_EQ(d, 0x01) << "pair 21 (the checksum) is not stored";
}

TEST(DataReplyCheck, CompletenessNeedsSixBytesEndingInEot) {
  const Bytes five = {0x01, 0x25, 0x02, 0x4A, 0x04};
  const Bytes six = {0x01, 0x25, 0x02, 0x4A, 0x30, 0x04};
  const Bytes no_eot = {0x01, 0x25, 0x02, 0x4A, 0x30, 0x30, 0x03};
  EXPECT_FALSE(IsDataReplyComplete(five.data(), 5));
  EXPECT_TRUE(IsDataReplyComplete(six.data(), 6));
  EXPECT_FALSE(IsDataReplyComplete(no_eot.data(), 7));
}

// Replies to a read of two registers (area 5 from 1), written out by hand: SOH, 0x25,
// STX, 'J', the header pairs 05 00 01 00 02, the data, the checksum, [ETX] and EOT. The
// sum of the header and 0x71 is 0x79; data 12 34 make it 0xBF, checksum 41.
struct BlockCase {
  const char* name;
  const char* pairs;  // the characters from the first data pair to the EOT; '|' is ETX, '_' NUL
  bool carries;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class RepliesCarryingABlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(RepliesCarryingABlock, NeedTwoDigitsInEveryDataPairAndTheChecksumPair) {
  Bytes reply = {0x01, 0x25, 0x02, 0x4A, '0', '5', '0', '0', '0', '1', '0', '0', '0', '2'};
  for (const char* c = GetParam().pairs; *c != '\0'; ++c) {
    reply.push_back(*c == '|' ? 0x03 : *c == '_' ? 0x00 : static_cast<unsigned char>(*c));
  }
  reply.push_back(0x04);
  EXPECT_EQ(CarriesBlock(reply.data(), static_cast<unsigned int>(reply.size()), 2),
            GetParam().carries);
}

INSTANTIATE_TEST_SUITE_P(Cases, RepliesCarryingABlock,
                         ::testing::Values(BlockCase{"Whole", "123441", true},
                                           BlockCase{"WholeWithEtx", "123441|", true},
                                           BlockCase{"LowerCase", "12abca", true},
                                           BlockCase{"OneMoreDataPair", "12340041", true},
                                           BlockCase{"OneShort", "12C1", false},
                                           BlockCase{"OneShortPaddedToLength", "12C1ZZ", false},
                                           BlockCase{"OneShortPaddedWithEtx", "12C1ZZ|", false},
                                           BlockCase{"NulForAHighDigit", "_23441", false},
                                           BlockCase{"SpaceForALowDigit", "1 3441", false},
                                           BlockCase{"ChecksumNotDigits", "1234G1", false},
                                           BlockCase{"ChecksumHalfADigit", "12344", false}),
                         [](const auto& row) { return std::string(row.param.name); });

// Only the data and checksum pairs are judged: the header pairs are the device's own.
TEST(RepliesCarryingABlock, LeaveTheHeaderPairsAlone) {
  const Bytes reply = {0x01, 0x25, 0x02, 0x4A, 'x', 'x', '0', '0', '0', '1', '0',
                       '0',  '0',  '2',  '1',  '2', '3', '4', '4', '1', 0x04};
  EXPECT_TRUE(CarriesBlock(reply.data(), static_cast<unsigned int>(reply.size()), 2));
}

}  // namespace
