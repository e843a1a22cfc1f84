#include "framing.h"

#include "qrx_trace.h"

namespace tq8031 {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

unsigned char LowByte(int value) {
  return static_cast<unsigned char>(static_cast<unsigned int>(value) & 0xFFu);
}
unsigned char HighByte(int value) {
  return static_cast<unsigned char>((static_cast<unsigned int>(value) >> 8) & 0xFFu);
}

// Returns the digit's value, or -1 when the character is not a hexadecimal digit.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Writes SOH, A, STX and the command letter, then the field bytes and their
// checksum as hexadecimal pairs, then ETX. `fields` has room for the checksum.
void BuildRequest(unsigned char* frame, unsigned int address, unsigned char letter,
                  unsigned char* fields, unsigned int field_count) {
  frame[0] = kSoh;
  frame[1] = AddressChar(address);
  frame[2] = kStx;
  frame[3] = letter;
  unsigned int sum = frame[1] + frame[2] + frame[3];
  for (unsigned int i = 0; i < field_count; ++i) sum += fields[i];
  fields[field_count] = static_cast<unsigned char>((0x100u - (sum & 0xFFu)) & 0xFFu);
  unsigned char* out = frame + 4;
  for (unsigned int i = 0; i <= field_count; ++i) {
    *out++ = static_cast<unsigned char>(kUpperHex[fields[i] >> 4]);
    *out++ = static_cast<unsigned char>(kUpperHex[fields[i] & 0x0F]);
  }
  *out = kEtx;
}

}  // namespace

void BuildReadRequest(unsigned char* frame, unsigned int address, int area, int start, int count) {
  unsigned char fields[6] = {LowByte(area),   HighByte(start), LowByte(start),
                             HighByte(count), LowByte(count),  0};
  BuildRequest(frame, address, kReadLetter, fields, 5);
}

void BuildWriteRequest(unsigned char* frame, unsigned int address, int area, int reg, char value) {
  unsigned char fields[5] = {LowByte(area), HighByte(reg), LowByte(reg),
                             static_cast<unsigned char>(value), 0};
  BuildRequest(frame, address, kWriteLetter, fields, 4);
}

unsigned char DecodeHexPair(unsigned char first, unsigned char second) {
  const int high = HexValue(first);
  if (high < 0) return 0;
  const int low = HexValue(second);
  if (low < 0) return static_cast<unsigned char>(high);
  return static_cast<unsigned char>(high * 16 + low);
}

bool CarriesBlock(const unsigned char* held, unsigned int n, unsigned int count) {
  if (DataPairsHeld(n) < count) return false;
  constexpr unsigned int kFirstDataPair = 5;
  // Data pairs, then the checksum pair right behind them; all lie before the EOT.
  for (unsigned int j = kFirstDataPair; j <= kFirstDataPair + count; ++j) {
    if (HexValue(held[4 + 2 * j]) < 0 || HexValue(held[5 + 2 * j]) < 0) return false;
  }
  return true;
}

bool CheckDataReply(const unsigned char* held, unsigned int n,
                    unsigned char (&reply_data)[kReplyDataCapacity], std::FILE* trace) {
  const bool traced = qrx::TraceTaken(trace);  // nothing is formatted for nobody
  if (traced) std::fputs("here 1\n", trace);
  unsigned int sum = held[1] + held[2] + held[3];
  if (traced) {
    for (unsigned int i = 0; i < n; ++i) std::fprintf(trace, " %02X ", held[i]);
    std::fputs("msg end, follow t:\n", trace);
  }
  // Pair j occupies offsets 4 + 2j and 5 + 2j; with an even n the last pair ends on the EOT.
  for (unsigned int j = 0; 2 * j < n - 5; ++j) {
    const unsigned char value = DecodeHexPair(held[4 + 2 * j], held[5 + 2 * j]);
    if (j >= 5 && j - 5 < kReplyDataCapacity) reply_data[j - 5] = value;
    if (traced) std::fprintf(trace, " %u:%02X ", j, value);
    sum += value;
  }
  if (traced) std::fputs("\nhere 2\n", trace);
  sum &= 0xFFu;
  if (sum != 0) {
    if (traced) std::fprintf(trace, "Mirvane_tq8031 sum is %x\n", sum);
    return false;
  }
  if (traced) std::fputs("here 3\n", trace);
  return true;
}

}  // namespace tq8031
