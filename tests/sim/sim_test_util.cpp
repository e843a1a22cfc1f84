/*
 * Turns frames into spaced hex text and back, joins segments into one byte string, and judges data
 * replies as the master would. MasterAccepts checks the closing byte and the sum but not the
 * layout, while DecodeDataReply checks layout, digits and count but only stores the checksum. A
 * test that wants a reply fully checked therefore calls both. Nothing here keeps state between
 * calls.
 */
#include "sim_test_util.h"

#include <cstdio>
#include <stdexcept>

namespace simtest {
namespace {

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Value of an upper-case hex pair as the master reads it; control bytes count as 0.
int MasterPairValue(std::uint8_t high, std::uint8_t low) {
  const auto digit = [](std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  return digit(high) * 16 + digit(low);
}

bool IsUpperHex(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

Bytes FromHex(std::string_view text) {
  Bytes bytes;
  // The first digit of a pair waits here; -1 means none is waiting. For "30", 3 waits and then 3 *
  // 16 + 0 gives 0x30.
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int value = Nibble(c);
    if (value < 0) throw std::invalid_argument("not hex text");
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + value));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return bytes;
}

std::string ToHex(const Bytes& bytes) {
  std::string text;
  for (std::uint8_t b : bytes) {
    // Two digits, a space and the terminating null.
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02X ", b);
    text += pair;
  }
  if (!text.empty()) text.pop_back();
  return text;
}

Bytes Joined(const std::vector<tq8031sim::Segment>& segments) {
  Bytes bytes;
  for (const auto& segment : segments) {
    bytes.insert(bytes.end(), segment.bytes.begin(), segment.bytes.end());
  }
  return bytes;
}

bool MasterAccepts(const Bytes& reply, std::uint8_t address_char) {
  if (reply.size() < 5 || reply.back() != 0x04) return false;
  // The sum starts from the expected address, not from the one in the reply.
  unsigned sum = address_char + 0x02 + 'J';
  // Without ETX the loop stops before EOT. With it, ETX and EOT form a last pair that counts as 0.
  for (std::size_t i = 4; i + 1 < reply.size(); i += 2)
    sum += MasterPairValue(reply[i], reply[i + 1]);
  return (sum & 0xFF) == 0;
}

std::optional<DataReply> DecodeDataReply(const Bytes& reply) {
  // The shortest reply has 4 leading bytes, 12 digits for area, start, count and checksum, and
  // EOT.
  if (reply.size() < 4 + 12 + 1 || reply[0] != 0x01 || reply[2] != 0x02 || reply[3] != 'J' ||
      reply.back() != 0x04) {
    return std::nullopt;
  }
  DataReply decoded;
  decoded.address_char = reply[1];
  std::size_t end = reply.size() - 1;
  // 0x03 is no hex digit, so it cannot be mistaken for the end of the checksum.
  decoded.has_etx = reply[end - 1] == 0x03;
  if (decoded.has_etx) --end;
  if ((end - 4) % 2 != 0) return std::nullopt;
  Bytes fields;
  for (std::size_t i = 4; i < end; i += 2) {
    if (!IsUpperHex(reply[i]) || !IsUpperHex(reply[i + 1])) return std::nullopt;
    fields.push_back(static_cast<std::uint8_t>(MasterPairValue(reply[i], reply[i + 1])));
  }
  if (fields.size() < 6) return std::nullopt;
  decoded.area = fields[0];
  decoded.start = fields[1] * 256u + fields[2];
  decoded.count = fields[3] * 256u + fields[4];
  // Fields 10 00 00 00 01 07 77 leave 07 as data, matching the count of 1.
  decoded.data.assign(fields.begin() + 5, fields.end() - 1);
  decoded.checksum = fields.back();
  if (decoded.data.size() != decoded.count) return std::nullopt;
  return decoded;
}

}  // namespace simtest
