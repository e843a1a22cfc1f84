/*
 * Builds the frames of the serial line as byte vectors. A read request, write request or data
 * reply first gathers its raw field bytes, then EncodeFrameBody turns them into hex pairs behind a
 * four-byte head and adds the checksum, and the builder appends the closing control characters.
 * Polls and handshakes carry no fields and no checksum. The functions share no state and can be
 * called in any order.
 */
#include "protocol.h"

#include <cassert>

namespace tq8031sim {
namespace {

// High byte first: 0x0123 is appended as 0x01, 0x23 and so goes out as the characters 0123.
void AppendWordFields(Bytes& fields, std::uint16_t value) {
  fields.push_back(static_cast<std::uint8_t>(value >> 8));
  fields.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// SOH, A, STX, letter, the hex-encoded fields and their checksum.
Bytes EncodeFrameBody(std::uint8_t address_char, std::uint8_t letter, const Bytes& fields) {
  Bytes frame{kSoh, address_char, kStx, letter};
  // Four head bytes, two characters for each field and for the checksum, and up to two closing
  // bytes that the caller appends.
  frame.reserve(4 + 2 * (fields.size() + 1) + 2);
  for (std::uint8_t field : fields) AppendHexByte(frame, field);
  // The checksum covers the raw field values, not their hex characters, and leaves out SOH and the
  // closing characters.
  AppendHexByte(frame, FrameChecksum(address_char, letter, fields));
  return frame;
}

}  // namespace

std::uint8_t FrameChecksum(std::uint8_t address_char, std::uint8_t letter, const Bytes& fields) {
  unsigned sum = address_char + kStx + letter;
  for (std::uint8_t field : fields) sum += field;
  // With address character 0x21, letter J (0x4A) and no fields the sum is 0x6D, giving 0x93. The
  // outer mask turns 0x100 into 0 when the low byte of the sum is already zero.
  return static_cast<std::uint8_t>((0x100 - (sum & 0xFF)) & 0xFF);
}

void AppendHexByte(Bytes& out, std::uint8_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out.push_back(static_cast<std::uint8_t>(kDigits[value >> 4]));
  out.push_back(static_cast<std::uint8_t>(kDigits[value & 0x0F]));
}

std::optional<std::uint8_t> HexDigitValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

Bytes BuildHandshake(std::uint8_t address_char) { return Bytes{kSyn, address_char, kAck}; }

Bytes BuildPoll(std::uint8_t address_char) { return Bytes{kEnq, address_char}; }

Bytes BuildReadRequest(std::uint8_t address_char, std::uint8_t area, std::uint16_t start,
                       std::uint16_t count) {
  Bytes fields{area};
  AppendWordFields(fields, start);
  AppendWordFields(fields, count);
  Bytes frame = EncodeFrameBody(address_char, kReadLetter, fields);
  frame.push_back(kEtx);
  return frame;
}

Bytes BuildWriteRequest(std::uint8_t address_char, std::uint8_t area, std::uint16_t reg,
                        std::uint8_t value) {
  Bytes fields{area};
  AppendWordFields(fields, reg);
  fields.push_back(value);
  Bytes frame = EncodeFrameBody(address_char, kWriteLetter, fields);
  frame.push_back(kEtx);
  return frame;
}

Bytes BuildDataReply(std::uint8_t address_char, std::uint8_t area, std::uint16_t start,
                     const Bytes& data, bool with_etx) {
  // The count field has 16 bits: a size of 0x10000 would be cast to 0 while the data still
  // followed.
  assert(data.size() <= 0xFFFF);
  Bytes fields{area};
  fields.reserve(5 + data.size());
  AppendWordFields(fields, start);
  AppendWordFields(fields, static_cast<std::uint16_t>(data.size()));
  fields.insert(fields.end(), data.begin(), data.end());
  Bytes frame = EncodeFrameBody(address_char, kReadLetter, fields);
  if (with_etx) frame.push_back(kEtx);
  frame.push_back(kEot);
  return frame;
}

}  // namespace tq8031sim
