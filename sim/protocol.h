// Framing of the TQ8031 serial line: control characters, address characters,
// hex field encoding, checksums and the frames both sides exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tq8031sim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kSoh = 0x01;
inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::uint8_t kEot = 0x04;
inline constexpr std::uint8_t kEnq = 0x05;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;
inline constexpr std::uint8_t kSyn = 0x16;
inline constexpr std::uint8_t kReadLetter = 'J';
inline constexpr std::uint8_t kWriteLetter = 'I';

/// Length of a read request (SOH A STX 'J' 5 hex pairs + checksum pair, ETX).
inline constexpr std::size_t kReadRequestSize = 17;
/// Length of a write request (SOH A STX 'I' 4 hex pairs + checksum pair, ETX).
inline constexpr std::size_t kWriteRequestSize = 15;

/// Address character on the line for a bus address: (address + 0x20) mod 256.
constexpr std::uint8_t AddressChar(std::uint8_t bus_address) {
  return static_cast<std::uint8_t>((bus_address + 0x20) & 0xFF);
}

/// Checksum byte that makes the 8-bit sum of A, STX, the letter, the fields and itself zero.
std::uint8_t FrameChecksum(std::uint8_t address_char, std::uint8_t letter, const Bytes& fields);

/// Appends `value` as two upper-case hex digits, high nibble first.
void AppendHexByte(Bytes& out, std::uint8_t value);

/// Value of one upper-case hex digit, or nullopt for any other byte.
std::optional<std::uint8_t> HexDigitValue(std::uint8_t c);

/// Handshake a device sends in answer to a poll: SYN, A, ACK.
Bytes BuildHandshake(std::uint8_t address_char);

/// Poll frame of the master: ENQ, A.
Bytes BuildPoll(std::uint8_t address_char);

/// Read request of the master for `count` registers of `area` from `start`.
Bytes BuildReadRequest(std::uint8_t address_char, std::uint8_t area, std::uint16_t start,
                       std::uint16_t count);

/// Write request of the master storing `value` in register `reg` of `area`.
Bytes BuildWriteRequest(std::uint8_t address_char, std::uint8_t area, std::uint16_t reg,
                        std::uint8_t value);

/// Data reply to a read: header fields, the data, checksum, optional ETX, then EOT.
/// The count field is data.size(), which must not exceed 0xFFFF.
Bytes BuildDataReply(std::uint8_t address_char, std::uint8_t area, std::uint16_t start,
                     const Bytes& data, bool with_etx);

}  // namespace tq8031sim
