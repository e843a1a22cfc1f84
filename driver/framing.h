// Link framing of the field device: request frames in ASCII hexadecimal under an
// eight-bit two's-complement checksum, and the check of a data reply. Pure
// functions on caller-owned buffers; no allocation.
#pragma once

#include <cstdio>

namespace tq8031 {

inline constexpr unsigned char kSoh = 0x01;
inline constexpr unsigned char kStx = 0x02;
inline constexpr unsigned char kEtx = 0x03;
inline constexpr unsigned char kEot = 0x04;
inline constexpr unsigned char kEnq = 0x05;
inline constexpr unsigned char kAck = 0x06;
inline constexpr unsigned char kSyn = 0x16;
inline constexpr unsigned char kReadLetter = 0x4A;   // 'J'
inline constexpr unsigned char kWriteLetter = 0x49;  // 'I'

inline constexpr unsigned int kReadRequestSize = 17;
inline constexpr unsigned int kWriteRequestSize = 15;
inline constexpr unsigned int kHandshakeSize = 3;
inline constexpr unsigned int kMinDataReplySize = 6;
inline constexpr unsigned int kReplyDataCapacity = 16;

/// The address character every frame carries: the low eight bits of address + 0x20.
constexpr unsigned char AddressChar(unsigned int address) {
  return static_cast<unsigned char>((address + 0x20u) & 0xFFu);
}

/// Builds the 17-byte read request for `count` registers of `area` from `start`.
void BuildReadRequest(unsigned char* frame, unsigned int address, int area, int start, int count);

/// Builds the 15-byte write request of `value` to register `reg` of `area`.
void BuildWriteRequest(unsigned char* frame, unsigned int address, int area, int reg, char value);

/// Value of the hexadecimal pair (first, second): both digits give 16*a+b, a digit
/// followed by a non-digit gives the first digit alone, a leading non-digit gives 0.
unsigned char DecodeHexPair(unsigned char first, unsigned char second);

/// True when `n` held bytes form a reply ready to judge: at least six, the last EOT.
inline bool IsDataReplyComplete(const unsigned char* held, unsigned int n) {
  return n >= kMinDataReplySize && held[n - 1] == kEot;
}

/// Data pairs a complete reply of `n` held bytes carries: its whole hexadecimal pairs
/// after SOH, A, STX and the letter, less the five header pairs and the checksum pair.
/// A trailing ETX before the EOT makes no pair of its own.
inline unsigned int DataPairsHeld(unsigned int n) {
  constexpr unsigned int kFramingPairs = 6;  // area, start (2), count (2), checksum
  const unsigned int pairs = n > 5 ? (n - 5) / 2 : 0;
  return pairs > kFramingPairs ? pairs - kFramingPairs : 0;
}

/// True when a complete reply of `n` held bytes carries a block of `count` registers: at
/// least `count` data pairs after the five header pairs, then its checksum pair, each of
/// them two hexadecimal digits (either case). Pairs after the checksum (an ETX with the
/// EOT) are not looked at. A reply short of the block, even padded to its length with
/// pairs that decode as 0 under a right sum, or a character the line corrupted (a NUL
/// from a parity error), does not.
bool CarriesBlock(const unsigned char* held, unsigned int n, unsigned int count);

/// Checks a complete data reply of `n` bytes, writes its data pairs to `reply_data`
/// (pair 5 + k at position k) and prints the diagnostic trace to `trace`.
/// True when the checksum is right.
bool CheckDataReply(const unsigned char* held, unsigned int n,
                    unsigned char (&reply_data)[kReplyDataCapacity], std::FILE* trace);

}  // namespace tq8031
