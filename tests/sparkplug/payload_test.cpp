// Sparkplug B payload bytes: worked examples computed by hand from the protobuf wire
// rules (a field's key is its number times 8 plus the wire type: 0 varint, 1 eight bytes,
// 2 length-delimited, 5 four bytes; varints take 7 bits a byte, lowest first), decoding
// them back, and the decoder's refusals of outside bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sparkplug_payload.h"

namespace {

using sparkplug::DataType;
using sparkplug::DecodePayload;
using sparkplug::EncodePayload;
using sparkplug::Metric;
using sparkplug::Payload;
using sparkplug::Property;
using Bytes = std::vector<std::uint8_t>;

struct WorkedExample {
  const char* name;
  Payload payload;
  Bytes bytes;
};

void PrintTo(const WorkedExample& c, std::ostream* os) { *os << c.name; }

Metric Named(const char* name, DataType type, sparkplug::Value value) {
  Metric m;
  m.name = name;
  m.datatype = type;
  m.value = std::move(value);
  return m;
}

WorkedExample OneMetric() {
  // timestamp 1000: 08 | 1000 = 0b111'1101000 -> E8 07
  // metric (field 2): 12 0A | name 0A 01 't' | alias 10 07 | datatype UInt16 20 06 |
  //   int_value (field 10) 50, 300 = 0b10'0101100 -> AC 02
  // seq 5: 18 05
  Payload p;
  p.timestamp = 1000;
  p.seq = 5;
  Metric m = Named("t", DataType::kUInt16, std::uint32_t{300});
  m.alias = 7;
  p.metrics.push_back(m);
  return {"OneMetric",
          p,
          {0x08, 0xE8, 0x07, 0x12, 0x0A, 0x0A, 0x01, 0x74, 0x10, 0x07, 0x20, 0x06, 0x50, 0xAC, 0x02,
           0x18, 0x05}};
}

WorkedExample HistoricalDoubleAndAProperty() {
  // metric 1 (19 bytes): alias 65536 = 4 << 14 -> 10 80 80 04 | timestamp 18 01 |
  //   datatype Double 20 0A | is_historical 28 01 | double_value (13, wire 1) 69, 1.5 =
  //   0x3FF8000000000000 little end first
  // metric 2 (28 bytes): name 0A 01 'v' | datatype Float 20 09 | properties (9) 4A 10:
  //   keys 0A 07 "engUnit", values 12 05 { type String 08 0C, string_value (8) 42 01 'V' } |
  //   float_value (12, wire 5) 65, 0.25f = 0x3E800000 little end first
  Payload p;
  Metric h;
  h.alias = 65536;
  h.timestamp = 1;
  h.datatype = DataType::kDouble;
  h.is_historical = true;
  h.value = 1.5;
  p.metrics.push_back(h);
  Metric v = Named("v", DataType::kFloat, 0.25f);
  v.properties.push_back(Property{"engUnit", DataType::kString, false, std::string("V")});
  p.metrics.push_back(v);
  return {"HistoricalDoubleAndAProperty",
          p,
          {0x12, 0x13, 0x10, 0x80, 0x80, 0x04, 0x18, 0x01, 0x20, 0x0A, 0x28, 0x01, 0x69,
           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F, 0x12, 0x1C, 0x0A, 0x01, 0x76,
           0x20, 0x09, 0x4A, 0x10, 0x0A, 0x07, 'e',  'n',  'g',  'U',  'n',  'i',  't',
           0x12, 0x05, 0x08, 0x0C, 0x42, 0x01, 0x56, 0x65, 0x00, 0x00, 0x80, 0x3E}};
}

WorkedExample NegativeInt8AndABoolean() {
  // metric 1: alias 10 01 | datatype Int8 20 01 | int_value 50, -2 as 32 bits 0xFFFFFFFE
  //   -> FE FF FF FF 0F (10 bytes)
  // metric 2: name 0A 03 "run" | datatype Boolean 20 0B | boolean_value (14) 70 01
  //   (9 bytes)
  // seq 0 is written, not left out: 18 00
  Payload p;
  Metric n;
  n.alias = 1;
  n.datatype = DataType::kInt8;
  n.value = sparkplug::SignedIntValue(-2);
  p.metrics.push_back(n);
  p.metrics.push_back(Named("run", DataType::kBoolean, true));
  p.seq = 0;
  return {"NegativeInt8AndABoolean", p, {0x12, 0x0A, 0x10, 0x01, 0x20, 0x01, 0x50, 0xFE, 0xFF,
                                         0xFF, 0xFF, 0x0F, 0x12, 0x09, 0x0A, 0x03, 'r',  'u',
                                         'n',  0x20, 0x0B, 0x70, 0x01, 0x18, 0x00}};
}

class WorkedExamples : public ::testing::TestWithParam<WorkedExample> {};

TEST_P(WorkedExamples, EncodeToTheHandComputedBytes) {
  EXPECT_EQ(EncodePayload(GetParam().payload), GetParam().bytes);
}

TEST_P(WorkedExamples, DecodeBackToThePayload) {
  const WorkedExample& c = GetParam();
  Payload read;
  std::string error;
  ASSERT_TRUE(DecodePayload(c.bytes.data(), c.bytes.size(), read, error)) << error;
  EXPECT_EQ(read.timestamp, c.payload.timestamp);
  EXPECT_EQ(read.seq, c.payload.seq);
  ASSERT_EQ(read.metrics.size(), c.payload.metrics.size());
  for (std::size_t i = 0; i < read.metrics.size(); ++i) {
    const Metric& got = read.metrics[i];
    const Metric& want = c.payload.metrics[i];
    SCOPED_TRACE("metric " + std::to_string(i + 1));
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.alias, want.alias);
    EXPECT_EQ(got.timestamp, want.timestamp);
    EXPECT_EQ(got.datatype, want.datatype);
    EXPECT_EQ(got.is_historical, want.is_historical);
    EXPECT_EQ(got.value, want.value);
    ASSERT_EQ(got.properties.size(), want.properties.size());
    for (std::size_t k = 0; k < got.properties.size(); ++k) {
      EXPECT_EQ(got.properties[k].key, want.properties[k].key);
      EXPECT_EQ(got.properties[k].type, want.properties[k].type);
      EXPECT_EQ(got.properties[k].value, want.properties[k].value);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bytes, WorkedExamples,
                         ::testing::Values(OneMetric(), HistoricalDoubleAndAProperty(),
                                           NegativeInt8AndABoolean()),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- outside bytes -------------------------------------------------------------------

struct Garbage {
  const char* name;
  Bytes bytes;
  const char* error;
};

void PrintTo(const Garbage& c, std::ostream* os) { *os << c.name; }

class Refusals : public ::testing::TestWithParam<Garbage> {};

TEST_P(Refusals, NameWhatIsWrong) {
  Payload read;
  read.seq = 9;
  std::string error;
  EXPECT_FALSE(DecodePayload(GetParam().bytes.data(), GetParam().bytes.size(), read, error));
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
  EXPECT_FALSE(read.seq.has_value()) << "a refused payload leaves nothing behind";
  EXPECT_TRUE(read.metrics.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Wire, Refusals,
    ::testing::Values(
        // a metric of 16 bytes with 2 there
        Garbage{"CutShort", {0x12, 0x10, 0x0A, 0x01}, "not a Sparkplug B payload"},
        // a varint that never ends
        Garbage{"EndlessVarint",
                {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                "not a Sparkplug B payload"},
        // timestamp with the length-delimited wire type
        Garbage{"WrongWireType", {0x0A, 0x01, 0x00}, "not a Sparkplug B payload"},
        // a property set with one key and no value: 12 05 | 4A 03 0A 01 'k'
        Garbage{"KeyWithoutValue",
                {0x12, 0x05, 0x4A, 0x03, 0x0A, 0x01, 'k'},
                "metric 1 has 1 property keys but 0 values"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Decoding, RefusesMoreThanItReads) {
  const Bytes big(sparkplug::kMaxPayloadBytes + 1, 0);
  Payload read;
  std::string error;
  EXPECT_FALSE(DecodePayload(big.data(), big.size(), read, error));
  EXPECT_NE(error.find("more than the 262144 read"), std::string::npos) << error;
}

// Each empty metric takes two bytes on the wire (12 00) but a whole structure once
// decoded: the count is refused, not the memory exhausted.
TEST(Decoding, RefusesMoreMetricsThanABirthHolds) {
  Bytes many;
  for (std::size_t i = 0; i < sparkplug::kMaxMetrics + 1; ++i) {
    many.push_back(0x12);
    many.push_back(0x00);
  }
  Payload read;
  std::string error;
  EXPECT_FALSE(DecodePayload(many.data(), many.size(), read, error));
  EXPECT_NE(error.find("4097 metrics, more than the 4096 read"), std::string::npos) << error;
}

// 120000 empty metrics fit in the byte limit, but protobuf-c's structures for them do not
// fit in the memory the decoding may take.
TEST(Decoding, RefusesWhatWouldTakeTooMuchMemory) {
  Bytes many;
  while (many.size() + 2 <= sparkplug::kMaxPayloadBytes) {
    many.push_back(0x12);
    many.push_back(0x00);
  }
  Payload read;
  std::string error;
  EXPECT_FALSE(DecodePayload(many.data(), many.size(), read, error));
  EXPECT_NE(error.find("would take more than 16 MiB to decode"), std::string::npos) << error;
}

// Fields the host does not read (a template value, 18; a nested property set, 9 of a
// property value) are skipped, and the rest of the metric is read.
TEST(Decoding, SkipsFieldsItDoesNotRead) {
  // metric: name 0A 01 'x' | template_value (18, wire 2) 92 01 00 | boolean_value 70 01
  const Bytes bytes{0x12, 0x08, 0x0A, 0x01, 'x', 0x92, 0x01, 0x00, 0x70, 0x01};
  Payload read;
  std::string error;
  ASSERT_TRUE(DecodePayload(bytes.data(), bytes.size(), read, error)) << error;
  ASSERT_EQ(read.metrics.size(), 1u);
  EXPECT_EQ(read.metrics[0].name, std::string("x"));
  EXPECT_EQ(read.metrics[0].value, sparkplug::Value(true));
}

TEST(Decoding, EmptyBytesAreAnEmptyPayload) {
  Payload read;
  std::string error;
  ASSERT_TRUE(DecodePayload(nullptr, 0, read, error)) << error;
  EXPECT_FALSE(read.timestamp.has_value());
  EXPECT_FALSE(read.seq.has_value());
  EXPECT_TRUE(read.metrics.empty());
}

}  // namespace
