// Register maps: the layout file the build writes, decoding of every type at the edges
// of every block, and the maps that are refused, with the entry each error names.

#include "register_map.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using regmap::RecordLayout;
using regmap::RecordValues;
using regmap::RegisterMap;

// Reads the whole file as text. A file that cannot be opened gives an empty text and no error
// here; the caller finds out when it parses the result.
std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The layout written by the build, parsed on first use and shared by the tests after that. If
// parsing fails, the failure is recorded once, in the test that happened to ask first; later tests
// get the same layout as the parser left it and fail on their own checks.
const RecordLayout& Layout() {
  static const RecordLayout layout = [] {
    RecordLayout read;
    std::string error;
    if (!regmap::ParseLayout(ReadText(QRX_LAYOUT_FILE), read, error)) {
      ADD_FAILURE() << QRX_LAYOUT_FILE << ": " << error;
    }
    return read;
  }();
  return layout;
}

// Parses `text` against the shared layout. Returns the map, or null with the reason in `error`, so
// a test of valid input asserts on the pointer and prints `error`, and a test of refusals expects
// null. The map is shared and const because RecordValues takes it in that form.
std::shared_ptr<const RegisterMap> ParseMap(const std::string& text, std::string& error) {
  auto map = std::make_shared<RegisterMap>();
  if (!RegisterMap::Parse(text, Layout(), *map, error)) return nullptr;
  return map;
}

// Wraps the members of one entry in a complete map. The name is always "v", which is why the
// decoding tests expect lines such as {"v":200}.
std::string OneEntry(const std::string& members) {
  return R"({"registers": [{"name": "v", )" + members + "}]}";
}

// ---- the layout file -----------------------------------------------------------------

TEST(LayoutFile, HoldsTheBlockTableOfRecords5112) {
  // step, area, start, count, record offset: the driver's documented block table.
  const int expected[15][5] = {{30, 5, 1, 14, 4},      {31, 5, 25, 15, 18},   {32, 5, 48, 8, 33},
                               {33, 5, 65, 10, 41},    {34, 6, 0, 14, 51},    {35, 11, 0, 16, 65},
                               {36, 11, 16, 10, 81},   {37, 11, 30, 16, 91},  {38, 11, 46, 10, 107},
                               {39, 11, 60, 16, 117},  {40, 11, 76, 10, 133}, {41, 11, 90, 16, 143},
                               {42, 11, 106, 10, 159}, {43, 12, 0, 10, 169},  {44, 16, 0, 1, 179}};
  // The counts of the table add up to 176 and its offsets follow one another without a gap: step
  // 30 takes bytes 4 to 17 and step 31 begins at 18. The last block is the single byte 179, so
  // bytes 0 to 3 and 180 to 186 of the record belong to no block.
  const RecordLayout& layout = Layout();
  EXPECT_EQ(layout.record_id, 5112);
  EXPECT_EQ(layout.size, 187u);
  // Stops the test here when the number differs, since the loop below indexes 15 blocks.
  ASSERT_EQ(layout.blocks.size(), 15u);
  for (std::size_t i = 0; i < 15; ++i) {
    const regmap::LayoutBlock& b = layout.blocks[i];
    EXPECT_EQ(b.step, expected[i][0]);
    EXPECT_EQ(b.area, expected[i][1]) << "step " << b.step;
    EXPECT_EQ(b.start, expected[i][2]) << "step " << b.step;
    EXPECT_EQ(b.count, expected[i][3]) << "step " << b.step;
    EXPECT_EQ(b.offset, static_cast<std::size_t>(expected[i][4])) << "step " << b.step;
  }
}

// One layout text that must be refused. `error` is a part of the expected message, not the whole
// of it, so wording around it may change without breaking the case.
struct LayoutRefusal {
  const char* name;
  const char* text;
  const char* error;
};

// The test library finds this by its name and argument type and prints the case's name in place of
// the raw bytes of the struct.
void PrintTo(const LayoutRefusal& c, std::ostream* os) { *os << c.name; }

// Holds no state; it gives the table of cases below a test suite to attach to.
class LayoutRefusals : public ::testing::TestWithParam<LayoutRefusal> {};

// A refusal needs both halves: a false result and a message that says which block or member is at
// fault.
TEST_P(LayoutRefusals, NameWhatIsWrong) {
  RecordLayout layout;
  std::string error;
  EXPECT_FALSE(regmap::ParseLayout(GetParam().text, layout, error));
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

// PastTheRecord: 4 bytes in a record of 10 can start at 6 at the latest, so offset 7 is refused
// and the message gives the range 0 to 6. SharedBytes: block 1 takes bytes 0 to 3 and block 2
// starts at 3; their areas differ, so the bytes are the one conflict. SharedRegisters is the
// reverse: bytes 0 to 3 and 4 to 7 are apart, but both blocks read address 3 of area 5. Blocks are
// counted from 1 in the messages.
INSTANTIATE_TEST_SUITE_P(
    Table, LayoutRefusals,
    ::testing::Values(LayoutRefusal{"NotJson", "{", "is not valid JSON"},
                      LayoutRefusal{"NoBlocks", R"({"record_id": 1, "size": 10, "blocks": []})",
                                    "non-empty list \"blocks\""},
                      LayoutRefusal{"PastTheRecord",
                                    R"({"record_id": 1, "size": 10, "blocks": [
                          {"step": 1, "area": 5, "start": 0, "count": 4, "offset": 7}]})",
                                    "block 1 \"offset\" must be a whole number from 0 to 6"},
                      LayoutRefusal{"SharedBytes",
                                    R"({"record_id": 1, "size": 10, "blocks": [
                          {"step": 1, "area": 5, "start": 0, "count": 4, "offset": 0},
                          {"step": 2, "area": 6, "start": 0, "count": 4, "offset": 3}]})",
                                    "blocks 1 and 2 share record bytes"},
                      LayoutRefusal{"SharedRegisters",
                                    R"({"record_id": 1, "size": 10, "blocks": [
                          {"step": 1, "area": 5, "start": 0, "count": 4, "offset": 0},
                          {"step": 2, "area": 5, "start": 3, "count": 4, "offset": 4}]})",
                                    "blocks 1 and 2 read the same registers of area 5"},
                      LayoutRefusal{"UnknownMember",
                                    R"({"record_id": 1, "size": 10, "blocks": [
                          {"step": 1, "area": 5, "start": 0, "count": 4, "offset": 0,
                           "length": 4}]})",
                                    "block 1 has an unknown member \"length\""}));

// Builds 1025 blocks, one more than the limit. Block i has its own register i and its own byte i,
// and the record of 2000 bytes has room for them, so the number of blocks is the one thing wrong
// with the layout.
TEST(LayoutFile, MoreBlocksThanAnyRoundIsRefused) {
  std::string text = R"({"record_id": 1, "size": 2000, "blocks": [)";
  for (int i = 0; i < 1025; ++i) {
    // The comma goes before each block except the first, which keeps the list valid JSON.
    text += (i ? "," : "") + std::string(R"({"step": 1, "area": 5, "count": 1, "start": )") +
            std::to_string(i) + R"(, "offset": )" + std::to_string(i) + "}";
  }
  text += "]}";
  RecordLayout layout;
  std::string error;
  EXPECT_FALSE(regmap::ParseLayout(text, layout, error));
  EXPECT_NE(error.find("at most 1024"), std::string::npos) << error;
}

// ---- decoding ------------------------------------------------------------------------

struct DecodeCase {
  // Becomes the printed name of the case through PrintTo.
  const char* name;
  const char* members;  ///< the entry's members besides its name
  std::vector<std::pair<std::size_t, unsigned char>> bytes;  ///< record offset, byte
  // The expected number after scale and offset. NaN here means that the decoded value must be NaN
  // too.
  double value;
  const char* text;  ///< the value as the records lines show it
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// A fixture without state, shared by the tables of types, of scales and of block edges below.
class Decoding : public ::testing::TestWithParam<DecodeCase> {};

// Decodes the same record in two ways, through RecordValues to the text of a records line and
// through the map to a plain double, so that the two cannot drift apart unnoticed.
TEST_P(Decoding, GivesTheWorkedOutValue) {
  const DecodeCase& c = GetParam();
  std::string error;
  auto map = ParseMap(OneEntry(c.members), error);
  ASSERT_NE(map, nullptr) << error;
  // Every other byte holds 0xEE, so a value read from a wrong byte shows.
  std::vector<unsigned char> record(187, 0xEE);
  // at() throws on an offset past the 187 bytes, so a mistyped case fails instead of writing
  // outside the record.
  for (const auto& [offset, byte] : c.bytes) record.at(offset) = byte;
  RecordValues values(map);
  ASSERT_TRUE(values.Decode(5112, record.data(), record.size()));
  EXPECT_EQ(values.Json(), std::string(R"({"v":)") + c.text + "}");
  double value = 0;
  // The map has a single entry, so one double is enough room for the output.
  ASSERT_TRUE(map->Decode(5112, record.data(), record.size(), &value));
  // NaN compares unequal to itself, so it needs a check of its own.
  if (std::isnan(c.value)) {
    EXPECT_TRUE(std::isnan(value)) << value;
  } else {
    // Allows the last few binary digits to differ, which scaled values need: 235 * 0.1 - 40 goes
    // through a tenth that has no exact binary form.
    EXPECT_DOUBLE_EQ(value, c.value);
  }
}

// Area 5 address 1 is byte 4 of the record, and area 16 address 0 is byte 179. The byte 0xC8 is
// 200 as u8 and 200 - 256 = -56 as i8. Bytes 12 34 are 0x1234 = 4660 big-endian and 0x3412 = 13330
// little-endian. BitsMiddle takes three bits from bit 4 of 0xD0: shifted right by 4 that is 1101,
// and its low three bits are 101, so 5. BitClear sets each bit but the one asked for, so reading a
// neighbour would show. A NaN float becomes null, since JSON has no way to write it.
INSTANTIATE_TEST_SUITE_P(
    Types, Decoding,
    ::testing::Values(
        DecodeCase{"U8", R"("area": 5, "address": 1, "type": "u8")", {{4, 0xC8}}, 200, "200"},
        DecodeCase{"I8", R"("area": 5, "address": 1, "type": "i8")", {{4, 0xC8}}, -56, "-56"},
        DecodeCase{
            "I8Positive", R"("area": 5, "address": 1, "type": "i8")", {{4, 0x7F}}, 127, "127"},
        DecodeCase{"U16Big",
                   R"("area": 5, "address": 1, "type": "u16", "order": "big")",
                   {{4, 0x12}, {5, 0x34}},
                   4660,
                   "4660"},
        DecodeCase{"U16Little",
                   R"("area": 5, "address": 1, "type": "u16", "order": "little")",
                   {{4, 0x12}, {5, 0x34}},
                   13330,
                   "13330"},
        DecodeCase{"I16Big",
                   R"("area": 5, "address": 1, "type": "i16", "order": "big")",
                   {{4, 0xFF}, {5, 0x38}},
                   -200,
                   "-200"},
        DecodeCase{"I16Little",
                   R"("area": 5, "address": 1, "type": "i16", "order": "little")",
                   {{4, 0x38}, {5, 0xFF}},
                   -200,
                   "-200"},
        DecodeCase{"I16Lowest",
                   R"("area": 5, "address": 1, "type": "i16", "order": "big")",
                   {{4, 0x80}, {5, 0x00}},
                   -32768,
                   "-32768"},
        DecodeCase{"U32Big",
                   R"("area": 5, "address": 1, "type": "u32", "order": "big")",
                   {{4, 0x12}, {5, 0x34}, {6, 0x56}, {7, 0x78}},
                   305419896,
                   "305419896"},
        DecodeCase{"U32Little",
                   R"("area": 5, "address": 1, "type": "u32", "order": "little")",
                   {{4, 0x12}, {5, 0x34}, {6, 0x56}, {7, 0x78}},
                   2018915346,
                   "2018915346"},
        DecodeCase{"U32Highest",
                   R"("area": 5, "address": 1, "type": "u32", "order": "big")",
                   {{4, 0xFF}, {5, 0xFF}, {6, 0xFF}, {7, 0xFF}},
                   4294967295.0,
                   "4294967295"},
        DecodeCase{"I32Big",
                   R"("area": 5, "address": 1, "type": "i32", "order": "big")",
                   {{4, 0xFF}, {5, 0xFF}, {6, 0xFF}, {7, 0xFE}},
                   -2,
                   "-2"},
        DecodeCase{"I32Lowest",
                   R"("area": 5, "address": 1, "type": "i32", "order": "little")",
                   {{4, 0x00}, {5, 0x00}, {6, 0x00}, {7, 0x80}},
                   -2147483648.0,
                   "-2147483648"},
        DecodeCase{"F32Big",
                   R"("area": 5, "address": 1, "type": "f32", "order": "big")",
                   {{4, 0x40}, {5, 0x49}, {6, 0x0F}, {7, 0xD0}},
                   3.1415901184082031,
                   "3.14159"},
        DecodeCase{"F32Little",
                   R"("area": 5, "address": 1, "type": "f32", "order": "little")",
                   {{4, 0x00}, {5, 0x00}, {6, 0x48}, {7, 0xC1}},
                   -12.5,
                   "-12.5"},
        DecodeCase{"F32NotANumberIsNull",
                   R"("area": 5, "address": 1, "type": "f32", "order": "big")",
                   {{4, 0x7F}, {5, 0xC0}, {6, 0x00}, {7, 0x00}},
                   std::nan(""),
                   "null"},
        DecodeCase{"BitSet",
                   R"("area": 16, "address": 0, "type": "bit", "bit": 3)",
                   {{179, 0x08}},
                   1,
                   "1"},
        DecodeCase{"BitClear",
                   R"("area": 16, "address": 0, "type": "bit", "bit": 2)",
                   {{179, 0xFB}},
                   0,
                   "0"},
        DecodeCase{"BitsMiddle",
                   R"("area": 5, "address": 1, "type": "bits", "bit": 4, "width": 3)",
                   {{4, 0xD0}},
                   5,
                   "5"},
        DecodeCase{"BitsHighest",
                   R"("area": 5, "address": 1, "type": "bits", "bit": 7, "width": 1)",
                   {{4, 0x80}},
                   1,
                   "1"},
        DecodeCase{"BitsWholeByte",
                   R"("area": 5, "address": 1, "type": "bits", "bit": 0, "width": 8)",
                   {{4, 0xA7}},
                   167,
                   "167"}));

// The raw value is multiplied by the scale first and the offset is added after. SignedHundredths:
// 0xFC18 is -1000 as i16, times 0.01 gives -10, so the sign is applied before the scale.
// FloatScaled: 0xC1480000 is -12.5, doubled to -25. BitsScaled: the low four bits of 0xF7 are 7,
// and 7 * 0.5 + 1 = 4.5; the set upper bits show that they are masked off. OffsetOnly leaves the
// scale out, which then counts as 1.
INSTANTIATE_TEST_SUITE_P(
    ScaleAndOffset, Decoding,
    ::testing::Values(
        // 235 * 0.1 - 40: a tenth is not exact in binary; the line shows the decimal.
        DecodeCase{"TenthsLessForty",
                   R"("area": 5, "address": 1, "type": "u16", "order": "big",
                      "scale": 0.1, "offset": -40)",
                   {{4, 0x00}, {5, 0xEB}},
                   -16.5,
                   "-16.5"},
        DecodeCase{"SignedHundredths",
                   R"("area": 11, "address": 0, "type": "i16", "order": "big", "scale": 0.01)",
                   {{65, 0xFC}, {66, 0x18}},
                   -10,
                   "-10"},
        DecodeCase{"OffsetOnly",
                   R"("area": 6, "address": 0, "type": "u8", "offset": 1000)",
                   {{51, 0x05}},
                   1005,
                   "1005"},
        DecodeCase{"FloatScaled",
                   R"("area": 5, "address": 1, "type": "f32", "order": "big", "scale": 2)",
                   {{4, 0xC1}, {5, 0x48}, {6, 0x00}, {7, 0x00}},
                   -25,
                   "-25"},
        DecodeCase{"BitsScaled",
                   R"("area": 5, "address": 1, "type": "bits", "bit": 0, "width": 4,
                      "scale": 0.5, "offset": 1)",
                   {{4, 0xF7}},
                   4.5,
                   "4.5"}));

// The first and the last register of every block land on the bytes of the block table.
INSTANTIATE_TEST_SUITE_P(
    BlockEdges, Decoding,
    ::testing::Values(
        DecodeCase{"Area5_1", R"("area": 5, "address": 1, "type": "u8")", {{4, 1}}, 1, "1"},
        DecodeCase{"Area5_14", R"("area": 5, "address": 14, "type": "u8")", {{17, 2}}, 2, "2"},
        DecodeCase{"Area5_25", R"("area": 5, "address": 25, "type": "u8")", {{18, 3}}, 3, "3"},
        DecodeCase{"Area5_39", R"("area": 5, "address": 39, "type": "u8")", {{32, 4}}, 4, "4"},
        DecodeCase{"Area5_48", R"("area": 5, "address": 48, "type": "u8")", {{33, 5}}, 5, "5"},
        DecodeCase{"Area5_55", R"("area": 5, "address": 55, "type": "u8")", {{40, 6}}, 6, "6"},
        DecodeCase{"Area5_65", R"("area": 5, "address": 65, "type": "u8")", {{41, 7}}, 7, "7"},
        DecodeCase{"Area5_74", R"("area": 5, "address": 74, "type": "u8")", {{50, 8}}, 8, "8"},
        DecodeCase{"Area6_0", R"("area": 6, "address": 0, "type": "u8")", {{51, 9}}, 9, "9"},
        DecodeCase{"Area6_13", R"("area": 6, "address": 13, "type": "u8")", {{64, 10}}, 10, "10"},
        DecodeCase{"Area11_0", R"("area": 11, "address": 0, "type": "u8")", {{65, 11}}, 11, "11"},
        DecodeCase{"Area11_15", R"("area": 11, "address": 15, "type": "u8")", {{80, 12}}, 12, "12"},
        DecodeCase{"Area11_16", R"("area": 11, "address": 16, "type": "u8")", {{81, 13}}, 13, "13"},
        DecodeCase{"Area11_25", R"("area": 11, "address": 25, "type": "u8")", {{90, 14}}, 14, "14"},
        DecodeCase{"Area11_30", R"("area": 11, "address": 30, "type": "u8")", {{91, 15}}, 15, "15"},
        DecodeCase{
            "Area11_45", R"("area": 11, "address": 45, "type": "u8")", {{106, 16}}, 16, "16"},
        DecodeCase{
            "Area11_46", R"("area": 11, "address": 46, "type": "u8")", {{107, 17}}, 17, "17"},
        DecodeCase{
            "Area11_55", R"("area": 11, "address": 55, "type": "u8")", {{116, 18}}, 18, "18"},
        DecodeCase{
            "Area11_60", R"("area": 11, "address": 60, "type": "u8")", {{117, 19}}, 19, "19"},
        DecodeCase{
            "Area11_75", R"("area": 11, "address": 75, "type": "u8")", {{132, 20}}, 20, "20"},
        DecodeCase{
            "Area11_76", R"("area": 11, "address": 76, "type": "u8")", {{133, 21}}, 21, "21"},
        DecodeCase{
            "Area11_85", R"("area": 11, "address": 85, "type": "u8")", {{142, 22}}, 22, "22"},
        DecodeCase{
            "Area11_90", R"("area": 11, "address": 90, "type": "u8")", {{143, 23}}, 23, "23"},
        DecodeCase{
            "Area11_105", R"("area": 11, "address": 105, "type": "u8")", {{158, 24}}, 24, "24"},
        DecodeCase{
            "Area11_106", R"("area": 11, "address": 106, "type": "u8")", {{159, 25}}, 25, "25"},
        DecodeCase{
            "Area11_115", R"("area": 11, "address": 115, "type": "u8")", {{168, 26}}, 26, "26"},
        DecodeCase{"Area12_0", R"("area": 12, "address": 0, "type": "u8")", {{169, 27}}, 27, "27"},
        DecodeCase{"Area12_9", R"("area": 12, "address": 9, "type": "u8")", {{178, 28}}, 28, "28"},
        DecodeCase{"Area16_0", R"("area": 16, "address": 0, "type": "u8")", {{179, 29}}, 29, "29"},
        // Blocks of steps 35 and 36 read addresses 0-15 and 16-25: a value may join them.
        DecodeCase{"U16AcrossAdjacentBlocks",
                   R"("area": 11, "address": 15, "type": "u16", "order": "big")",
                   {{80, 0x01}, {81, 0x02}},
                   258,
                   "258"},
        DecodeCase{"U32AtTheEndOfItsBlock",
                   R"("area": 12, "address": 6, "type": "u32", "order": "little")",
                   {{175, 0x01}, {176, 0x00}, {177, 0x00}, {178, 0x00}},
                   1,
                   "1"}));

// A record is decoded just when its identifier and its exact size match the layout and there are
// bytes to read. Each refused call differs from the good one at the end in one respect.
TEST(Decode, OnlyRecordsOfTheLayout) {
  std::string error;
  auto map = ParseMap(OneEntry(R"("area": 5, "address": 1, "type": "u8")"), error);
  ASSERT_NE(map, nullptr) << error;
  // One byte longer than a record, so the call with size 188 is given a buffer that really holds
  // that many bytes.
  const std::vector<unsigned char> record(188, 1);
  double value = -1;
  EXPECT_FALSE(map->Decode(5112, record.data(), 186, &value)) << "short";
  EXPECT_FALSE(map->Decode(5112, record.data(), 188, &value)) << "long";
  EXPECT_FALSE(map->Decode(5113, record.data(), 187, &value)) << "another identifier";
  EXPECT_FALSE(map->Decode(5112, nullptr, 187, &value));
  // A refused record leaves the caller's output untouched: the -1 from above is still there after
  // four refusals.
  EXPECT_EQ(value, -1) << "nothing written";
  EXPECT_TRUE(map->Decode(5112, record.data(), 187, &value));
  EXPECT_EQ(value, 1);
}

// Values come out in the order of the map's entries, whatever their addresses, and the header and
// the fields of the CSV form keep that same order.
TEST(Decode, ValuesInTheMapsOrderAsJsonAndCsv) {
  std::string error;
  auto map = ParseMap(R"({"registers": [
      {"name": "temp", "area": 5, "address": 1, "type": "i16", "order": "big", "scale": 0.1,
       "unit": "°C"},
      {"name": "alarm", "area": 5, "address": 3, "type": "bit", "bit": 0},
      {"name": "mode", "area": 5, "address": 3, "type": "bits", "bit": 1, "width": 2},
      {"name": "flow", "area": 11, "address": 0, "type": "f32", "order": "big"}]})",
                      error);
  ASSERT_NE(map, nullptr) << error;
  std::vector<unsigned char> record(187, 0);
  record[4] = 0x00;
  record[5] = 0xEB;  // 235 -> 23.5
  // 0x05 is 101 in binary: bit 0 gives the alarm, and bits 1 and 2 read as 10, which is 2. The two
  // entries share a byte but no bit, so neither needs "overlap".
  record[6] = 0x05;  // alarm 1, mode 2
  record[65] = 0x7F;
  record[66] = 0xC0;  // NaN
  RecordValues values(map);
  ASSERT_TRUE(values.Decode(5112, record.data(), record.size()));
  EXPECT_EQ(values.Json(), R"({"temp":23.5,"alarm":1,"mode":2,"flow":null})");
  EXPECT_EQ(values.CsvHeader(), "temp,alarm,mode,flow");
  // The NaN of "flow" is an empty field here and null in the JSON above; the comma before it
  // stays.
  EXPECT_EQ(values.CsvFields(true), "23.5,1,2,");
  // With false the fields are left empty but their commas remain, three for four columns, so the
  // line still lines up with CsvHeader.
  EXPECT_EQ(values.CsvFields(false), ",,,");
}

// The generated template must itself pass the parser, so that it can be used as it is or edited
// from there.
TEST(Template, NamesEveryRegisterPolledAndIsAValidMap) {
  const std::string text = regmap::TemplateMap(Layout());
  std::string error;
  auto map = ParseMap(text, error);
  ASSERT_NE(map, nullptr) << error;
  // 14 + 15 + 8 + 10 + 14 + 16 + 10 + 16 + 10 + 16 + 10 + 16 + 10 + 10 + 1
  ASSERT_EQ(map->Size(), 176u);
  const auto& e = map->Entries();
  // Names are made of the area and the address. Entry 13 is address 14, the last of the first
  // block, and entry 14 is address 25, the first of the next: addresses in between are never read
  // and get no entry.
  EXPECT_EQ(e[0].name, "area5_1");
  EXPECT_EQ(e[13].name, "area5_14");
  EXPECT_EQ(e[14].name, "area5_25");
  EXPECT_EQ(e[175].name, "area16_0");
  std::vector<unsigned char> record(187);
  // Each byte holds its own offset, so a decoded value tells which byte it came from. The last
  // offset is 186, which still fits in a byte.
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<unsigned char>(i);
  std::vector<double> values(map->Size());
  ASSERT_TRUE(map->Decode(5112, record.data(), record.size(), values.data()));
  // Entry 0 reads byte 4 and entry 175 reads byte 179. This holds because the blocks follow one
  // another in the record, even where their register addresses have gaps.
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i], static_cast<double>(4 + i)) << e[i].name << ": the blocks tile 4-179";
  }
}

// The listing is text in columns separated by tabs, one line for each entry after the header.
TEST(Listing, ShowsUnitsAndPlaces) {
  std::string error;
  auto map = ParseMap(R"({"registers": [
      {"name": "temp", "area": 5, "address": 1, "type": "i16", "order": "little",
       "scale": 0.1, "offset": -40, "unit": "degC", "description": "supply"},
      {"name": "mode", "area": 5, "address": 3, "type": "bits", "bit": 1, "width": 2,
       "description": "two\tlines\nof text"}]})",
                      error);
  ASSERT_NE(map, nullptr) << error;
  // A wide type shows its byte order, and a bit field its first and last bit: bit 1 with width 2
  // is "bits 1-2". Members left out appear as scale 1, offset 0 and an empty unit. The tab and the
  // newline in the second description turn into blanks, as they would otherwise break the columns
  // and the line.
  EXPECT_EQ(regmap::MapListing(*map),
            "name\tarea\taddress\ttype\tscale\toffset\tunit\tdescription\n"
            "temp\t5\t1\ti16 little\t0.1\t-40\tdegC\tsupply\n"
            "mode\t5\t3\tbits 1-2\t1\t0\t\ttwo lines of text\n");
}

// ---- refusals ------------------------------------------------------------------------

struct Refusal {
  // The case's name, then the full map text that must be refused, then the part of the message
  // that must appear. Where the message names an entry, the number counts from 1.
  const char* name;
  const char* text;
  const char* error;
};

// Prints the case's name when a test fails, as for the other tables.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// A fixture without state; the tables below are grouped by the kind of mistake they hold.
class Refusals : public ::testing::TestWithParam<Refusal> {};

// ParseMap gives null for a refused map. The text searched for usually includes the entry and its
// name, since someone correcting a long map needs to know where to look.
TEST_P(Refusals, NameTheEntryAndWhy) {
  std::string error;
  EXPECT_EQ(ParseMap(GetParam().text, error), nullptr);
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

// The step 30 block ends at address 14 and the next one starts at 25, so 15 and 24 are the two
// ends of a gap. For a wide value each byte must be read: a u16 at 14 needs 15 as well, and a u32
// at 8 in area 12, which ends at 9, is refused for 10, the first address it lacks.
// PastTheLastAddress would need 65536, beyond the range of an address, and gets a message of its
// own. The message for an unread address also lists the ranges that are read.
INSTANTIATE_TEST_SUITE_P(
    Addresses, Refusals,
    ::testing::Values(
        Refusal{"BetweenBlocks", R"({"registers": [{"name": "a", "area": 5, "address": 15,
                                     "type": "u8"}]})",
                "entry 1 (\"a\") area 5 address 15 is never read (the module reads area 5 "
                "addresses 1-14, 25-39, 48-55, 65-74)"},
        Refusal{"LastOfAGap", R"({"registers": [{"name": "a", "area": 5, "address": 24,
                                  "type": "u8"}]})",
                "area 5 address 24 is never read"},
        Refusal{"BelowTheFirstBlock", R"({"registers": [{"name": "a", "area": 5, "address": 0,
                                          "type": "u8"}]})",
                "area 5 address 0 is never read"},
        Refusal{"Area11Gap", R"({"registers": [{"name": "a", "area": 11, "address": 26,
                                 "type": "u8"}]})",
                "area 11 address 26 is never read"},
        Refusal{"AreaNeverRead", R"({"registers": [{"name": "a", "area": 7, "address": 0,
                                     "type": "u8"}]})",
                "area 7 is never read (the module reads areas 5, 6, 11, 12, 16)"},
        Refusal{"WideIntoAGap", R"({"registers": [{"name": "a", "area": 5, "address": 14,
                                    "type": "u16", "order": "big"}]})",
                "entry 1 (\"a\") its 2 bytes take area 5 addresses 14 to 15, and address 15 is "
                "never read"},
        Refusal{"WideOutOfItsArea", R"({"registers": [{"name": "a", "area": 12, "address": 8,
                                        "type": "u32", "order": "big"}]})",
                "addresses 8 to 11, and address 10 is never read"},
        Refusal{"WideOutOfArea16", R"({"registers": [{"name": "a", "area": 16, "address": 0,
                                       "type": "i16", "order": "little"}]})",
                "address 1 is never read"},
        Refusal{"PastTheLastAddress",
                R"({"registers": [{"name": "a", "area": 5, "address": 65535,
                    "type": "u16", "order": "big"}]})",
                "past the last address 65535"},
        Refusal{"AreaOutOfRange", R"({"registers": [{"name": "a", "area": 256, "address": 0,
                                      "type": "u8"}]})",
                "\"area\" must be a whole number from 0 to 255"},
        Refusal{"AddressNegative", R"({"registers": [{"name": "a", "area": 5, "address": -1,
                                       "type": "u8"}]})",
                "\"address\" must be a whole number from 0 to 65535"},
        Refusal{"AddressFraction", R"({"registers": [{"name": "a", "area": 5, "address": 1.5,
                                       "type": "u8"}]})",
                "\"address\" must be a whole number"},
        Refusal{"AddressText", R"({"registers": [{"name": "a", "area": 5, "address": "1",
                                   "type": "u8"}]})",
                "\"address\" must be a whole number"},
        Refusal{"NoAddress", R"({"registers": [{"name": "a", "area": 5, "type": "u8"}]})",
                "entry 1 (\"a\") needs \"address\""}));

// Overlap is judged by bits, not by entries on the same address. OverlappingBitFields: "a" takes
// bits 0 to 2 and "b" bits 2 to 3, so they meet in bit 2. In WideOverByte the u16 at 1 also covers
// address 2. "overlap" on one of the two entries is not enough, whether it is the earlier one, as
// in BitInAByte, or the later one. The error is reported at the later entry and names the earlier.
// A name may not be that of a history column such as "hex".
INSTANTIATE_TEST_SUITE_P(
    NamesAndOverlaps, Refusals,
    ::testing::Values(
        Refusal{"DuplicateName", R"({"registers": [
                    {"name": "a", "area": 5, "address": 1, "type": "u8"},
                    {"name": "a", "area": 5, "address": 2, "type": "u8"}]})",
                "entry 2 (\"a\") has the same name as an earlier entry"},
        Refusal{"SameByte", R"({"registers": [
                    {"name": "a", "area": 5, "address": 1, "type": "u8"},
                    {"name": "b", "area": 5, "address": 1, "type": "i8"}]})",
                "entry 2 (\"b\") shares bits with entry 1 (\"a\")"},
        Refusal{"WideOverByte", R"({"registers": [
                    {"name": "a", "area": 5, "address": 2, "type": "u8"},
                    {"name": "b", "area": 5, "address": 1, "type": "u16", "order": "big"}]})",
                "entry 2 (\"b\") shares bits with entry 1 (\"a\")"},
        Refusal{"BitInAByte", R"({"registers": [
                    {"name": "a", "area": 5, "address": 1, "type": "u8", "overlap": true},
                    {"name": "b", "area": 5, "address": 1, "type": "bit", "bit": 3}]})",
                "entry 2 (\"b\") shares bits with entry 1 (\"a\"); both need \"overlap\": true"},
        Refusal{"OverlappingBitFields", R"({"registers": [
                    {"name": "a", "area": 5, "address": 1, "type": "bits", "bit": 0, "width": 3},
                    {"name": "b", "area": 5, "address": 1, "type": "bits", "bit": 2, "width": 2,
                     "overlap": true}]})",
                "entry 2 (\"b\") shares bits with entry 1 (\"a\")"},
        Refusal{"NoName", R"({"registers": [{"area": 5, "address": 1, "type": "u8"}]})",
                "entry 1 needs \"name\""},
        Refusal{"NameWithABlank", R"({"registers": [{"name": "a b", "area": 5, "address": 1,
                                      "type": "u8"}]})",
                "\"name\" must be 1 to 64 letters, digits"},
        Refusal{"NameOfAColumn", R"({"registers": [{"name": "hex", "area": 5, "address": 1,
                                     "type": "u8"}]})",
                "\"hex\" is a column of the history listing"}));

// Most cases are a valid entry with one member wrong, missing or out of place. Infinity and NaN
// get as far as the check of the member, which asks for a finite number, whereas 1e999 is turned
// down as a number before that. BitsPastTheByte: a field starting at bit 4 has 4 bits left in its
// byte, so the range for the width is 1 to 4 and 5 is refused. A member that has no meaning for
// the type, such as an order for one byte, is an error and is not ignored.
INSTANTIATE_TEST_SUITE_P(
    Members, Refusals,
    ::testing::Values(
        Refusal{"UnknownMember", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                     "type": "u8", "scal": 2}]})",
                "entry 1 (\"v\") has an unknown member \"scal\""},
        Refusal{"UnknownTopMember", R"({"registers": [], "units": {}})",
                "has an unknown member \"units\""},
        Refusal{"ScaleInfinite", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                     "type": "u8", "scale": Infinity}]})",
                "entry 1 (\"v\") \"scale\" must be a finite number"},
        Refusal{"OffsetInfinite", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                      "type": "u8", "offset": NaN}]})",
                "\"offset\" must be a finite number"},
        Refusal{"ScaleOutOfRange", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                        "type": "u8", "scale": 1e999}]})",
                "'1e999' is not a number"},
        Refusal{"ScaleText", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                 "type": "u8", "scale": "0.1"}]})",
                "\"scale\" must be a finite number"},
        Refusal{"ScaleZero", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                 "type": "u8", "scale": 0}]})",
                "\"scale\" must not be 0"},
        Refusal{"UnknownType", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                   "type": "u24"}]})",
                "entry 1 (\"v\") has an unknown type \"u24\""},
        Refusal{"NoType", R"({"registers": [{"name": "v", "area": 5, "address": 1}]})",
                "needs \"type\""},
        Refusal{"WideWithoutOrder", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                        "type": "u16"}]})",
                "type u16 needs \"order\": \"big\" or \"little\""},
        Refusal{"UnknownOrder", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                    "type": "f32", "order": "middle"}]})",
                "type f32 needs \"order\""},
        Refusal{"OrderOfAByte", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                    "type": "u8", "order": "big"}]})",
                "\"order\" means nothing for type u8"},
        Refusal{"BitWithoutBit", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                     "type": "bit"}]})",
                "needs \"bit\""},
        Refusal{"BitEight", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                "type": "bit", "bit": 8}]})",
                "\"bit\" must be a whole number from 0 to 7"},
        Refusal{"BitsPastTheByte", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                       "type": "bits", "bit": 4, "width": 5}]})",
                "\"width\" must be a whole number from 1 to 4"},
        Refusal{"BitsWithoutWidth", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                        "type": "bits", "bit": 4}]})",
                "needs \"width\""},
        Refusal{"WidthOfABit", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                   "type": "bit", "bit": 1, "width": 1}]})",
                "\"width\" means nothing for type bit"},
        Refusal{"BitOfAWord", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                  "type": "u16", "order": "big", "bit": 1}]})",
                "\"bit\" means nothing for type u16"},
        Refusal{"OverlapText", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                   "type": "u8", "overlap": "yes"}]})",
                "\"overlap\" must be true or false"},
        Refusal{"UnitNumber", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                  "type": "u8", "unit": 3}]})",
                "\"unit\" must be a text"}));

// A deadband must be finite and not below zero, and a single bit cannot have one. A bit field can,
// as the test after this table shows.
INSTANTIATE_TEST_SUITE_P(
    Deadband, Refusals,
    ::testing::Values(
        Refusal{"DeadbandNegative", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                        "type": "u8", "deadband": -0.5}]})",
                "entry 1 (\"v\") \"deadband\" must not be negative"},
        Refusal{"DeadbandInfinite", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                        "type": "u8", "deadband": Infinity}]})",
                "entry 1 (\"v\") \"deadband\" must be a finite number"},
        Refusal{"DeadbandNotANumber", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                          "type": "f32", "order": "big", "deadband": NaN}]})",
                "\"deadband\" must be a finite number"},
        Refusal{"DeadbandText", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                    "type": "u8", "deadband": "1"}]})",
                "\"deadband\" must be a finite number"},
        Refusal{"DeadbandOfABit", R"({"registers": [{"name": "v", "area": 5, "address": 1,
                                      "type": "bit", "bit": 2, "deadband": 1}]})",
                "entry 1 (\"v\") \"deadband\" means nothing for type bit"}));

// A deadband in engineering units, kept as written; none when the entry has no member.
TEST(Accepts, DeadbandOnNumbersAndBitFields) {
  // Three entries stand for the three cases: a positive deadband, a deadband of zero and none at
  // all.
  std::string error;
  const auto map = ParseMap(R"({"registers": [
      {"name": "a", "area": 5, "address": 1, "type": "u16", "order": "big", "scale": 0.1,
       "deadband": 0.5},
      {"name": "b", "area": 5, "address": 3, "type": "bits", "bit": 0, "width": 3,
       "deadband": 0},
      {"name": "c", "area": 5, "address": 4, "type": "u8"}]})",
                            error);
  ASSERT_NE(map, nullptr) << error;
  const auto& entries = map->Entries();
  ASSERT_TRUE(entries[0].deadband.has_value());
  // The entry's scale is 0.1, yet the deadband stays 0.5: it is not converted to raw register
  // steps.
  EXPECT_EQ(*entries[0].deadband, 0.5);
  ASSERT_TRUE(entries[1].deadband.has_value());
  // Zero is a deadband that was given, and differs from an entry without one, which holds no value
  // at all.
  EXPECT_EQ(*entries[1].deadband, 0.0);
  EXPECT_FALSE(entries[2].deadband.has_value());
}

// Mistakes in the outline of the file, found before an entry's members matter. Text after the
// closing brace and a key given twice in one object both count as invalid JSON. A missing list and
// an empty one get the same message.
INSTANTIATE_TEST_SUITE_P(
    Shape, Refusals,
    ::testing::Values(
        Refusal{"NotJson", R"({"registers": [)", "is not valid JSON"},
        Refusal{"TrailingText", R"({"registers": []} x)", "is not valid JSON"},
        Refusal{"DuplicateKey", R"({"registers": [{"name": "v", "name": "w"}]})",
                "is not valid JSON"},
        Refusal{"NotAnObject", R"([1, 2])", "must be a JSON object"},
        Refusal{"NoRegisters", R"({})", "needs a non-empty list \"registers\""},
        Refusal{"EmptyRegisters", R"({"registers": []})", "needs a non-empty list \"registers\""},
        Refusal{"EntryNotAnObject", R"({"registers": [5]})", "entry 1 must be an object"}));

// At address 1 the fields take bit 0, bits 1 to 3 and bits 4 to 7; they fill the byte without
// sharing a bit, so none needs "overlap". At address 2 the whole byte, its low half and a word
// reaching on to address 3 do share bits, and are accepted because each of the three says so.
TEST(Accepts, BitFieldsSideBySideAndOverlapsThatSaySo) {
  std::string error;
  EXPECT_NE(ParseMap(R"({"registers": [
      {"name": "a", "area": 5, "address": 1, "type": "bit", "bit": 0},
      {"name": "b", "area": 5, "address": 1, "type": "bits", "bit": 1, "width": 3},
      {"name": "c", "area": 5, "address": 1, "type": "bits", "bit": 4, "width": 4},
      {"name": "whole", "area": 5, "address": 2, "type": "u8", "overlap": true},
      {"name": "low", "area": 5, "address": 2, "type": "bits", "bit": 0, "width": 4,
       "overlap": true},
      {"name": "word", "area": 5, "address": 2, "type": "u16", "order": "big",
       "overlap": true}]})",
                     error),
            nullptr)
      << error;
}

// The limit itself is allowed, so the test goes one past it.
TEST(Refuses, MoreEntriesThanTheLimit) {
  std::string text = R"({"registers": [)";
  // With <= the loop makes kMaxEntries + 1 entries.
  for (std::size_t i = 0; i <= regmap::kMaxEntries; ++i) {
    // The names differ by their number and each entry allows overlap, so sharing one address is no
    // reason to refuse the map, and the number of entries remains as the one mistake.
    text += (i ? "," : "") + std::string(R"({"name": "n)") + std::to_string(i) +
            R"(", "area": 5, "address": 1, "type": "u8", "overlap": true})";
  }
  text += "]}";
  std::string error;
  EXPECT_EQ(ParseMap(text, error), nullptr);
  // The number is spelled out here, so a change of kMaxEntries has to be made in this test as
  // well.
  EXPECT_NE(error.find("more than 2048"), std::string::npos) << error;
}

}  // namespace
