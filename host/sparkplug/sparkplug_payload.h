// Sparkplug B payloads as plain structures, and their protobuf bytes both ways. The
// encoder writes what the session builds; the decoder reads the commands a broker hands
// over (outside input: bounded in size and memory, a clear error for anything else).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sparkplug {

/// The Sparkplug B data types this host writes or reads, by their numbers on the wire.
enum class DataType : std::uint32_t {
  kUnknown = 0,
  kInt8 = 1,
  kInt16 = 2,
  kInt32 = 3,
  kInt64 = 4,
  kUInt8 = 5,
  kUInt16 = 6,
  kUInt32 = 7,
  kUInt64 = 8,
  kFloat = 9,
  kDouble = 10,
  kBoolean = 11,
  kString = 12,
  kDateTime = 13,
  kText = 14,
};

/// The value field a metric or property carries: none, int_value (32 bits; a signed type's
/// two's complement), long_value (64 bits), float_value, double_value, boolean_value or
/// string_value.
using Value =
    std::variant<std::monostate, std::uint32_t, std::uint64_t, float, double, bool, std::string>;

struct Property {
  std::string key;
  DataType type = DataType::kUnknown;
  bool is_null = false;
  Value value;
};

struct Metric {
  std::optional<std::string> name;
  std::optional<std::uint64_t> alias;
  std::optional<std::uint64_t> timestamp;
  std::optional<DataType> datatype;
  bool is_historical = false;
  bool is_null = false;
  Value value;
  std::vector<Property> properties;
};

struct Payload {
  std::optional<std::uint64_t> timestamp;
  std::optional<std::uint64_t> seq;
  std::vector<Metric> metrics;
};

/// The largest payload DecodePayload reads, and the most memory its decoding may take
/// (a few bytes of input can ask for a large structure).
inline constexpr std::size_t kMaxPayloadBytes = 256u << 10;
inline constexpr std::size_t kMaxDecodeMemory = 16u << 20;
/// The most metrics a decoded payload may hold (a birth of the largest map and the node's).
inline constexpr std::size_t kMaxMetrics = 4096;

/// The protobuf bytes of `payload`. Fields without a value (an empty optional, a false
/// flag, std::monostate, no properties) are left out.
std::vector<std::uint8_t> EncodePayload(const Payload& payload);

/// Reads protobuf bytes into `payload`. False and `error` (what is wrong) for more than
/// kMaxPayloadBytes, bytes that are not a payload, one that would take more than
/// kMaxDecodeMemory, more than kMaxMetrics metrics, or a metric's properties whose keys and values
/// do not pair up. Fields this host does not read (data sets, templates, bytes values, nested
/// property sets, metadata) are skipped.
bool DecodePayload(const std::uint8_t* data, std::size_t size, Payload& payload,
                   std::string& error);

/// int_value of a signed type: its 32-bit two's complement.
std::uint32_t SignedIntValue(std::int32_t value);

}  // namespace sparkplug
