// Helpers of the simulator tests: frames from hex text, and the master's view of a data
// reply, written apart from the simulator's own framing so that both can be checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine.h"

namespace simtest {

using tq8031sim::Bytes;

/// Bytes from text like "01 25 02 4A"; spaces are ignored.
Bytes FromHex(std::string_view text);

/// Text like "01 25 02" for failure messages.
std::string ToHex(const Bytes& bytes);

/// All bytes of a list of segments, in order.
Bytes Joined(const std::vector<tq8031sim::Segment>& segments);

/// The check a master makes: last byte EOT, and A + STX + 'J' + every decoded pair after
/// the letter (the checksum pair too, and an ETX,EOT pair as 0) sums to 0 mod 256.
bool MasterAccepts(const Bytes& reply, std::uint8_t address_char);

/// Fields of a data reply, decoded without checking its checksum.
struct DataReply {
  std::uint8_t address_char = 0;
  std::uint8_t area = 0;
  unsigned start = 0;
  unsigned count = 0;
  Bytes data;
  std::uint8_t checksum = 0;
  bool has_etx = false;
};

/// Decodes SOH A STX 'J' pairs [ETX] EOT; nullopt if the frame is not shaped like that or
/// the count does not match the data.
std::optional<DataReply> DecodeDataReply(const Bytes& reply);

}  // namespace simtest
