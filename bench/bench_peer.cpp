/*
 * Plays the device's side of the line. Answer tells frames apart by length and letter, decodes a
 * read request's hex fields and passes them to DataReply, which fills the reply with values
 * computed by Register. Nothing is stored, so equal frames draw equal answers.
 */
#include "bench_peer.h"

#include <cstring>

#include "framing.h"

namespace bench {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

void PushHex(Bytes& out, unsigned char value) {
  out.push_back(static_cast<unsigned char>(kUpperHex[value >> 4]));
  out.push_back(static_cast<unsigned char>(kUpperHex[value & 0x0F]));
}

// Lowercase letters and other characters count as 0.
int HexNibble(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Field byte `i` of a request: the hexadecimal pair after SOH, A, STX and the letter.
int RequestField(const unsigned char* frame, unsigned int i) {
  return HexNibble(frame[4 + 2 * i]) * 16 + HexNibble(frame[5 + 2 * i]);
}

unsigned char Low(int value) { return static_cast<unsigned char>(value & 0xFF); }

}  // namespace

// Wraps modulo 256: area 11, address 0 gives 412, returned as 156.
unsigned char Peer::Register(int area, int address) { return Low(area * 37 + address * 11 + 5); }

Bytes Peer::DataReply(unsigned char a, int area, int start, int count) {
  Bytes fields = {Low(area), Low(start >> 8), Low(start), Low(count >> 8), Low(count)};
  for (int i = 0; i < count; ++i) fields.push_back(Register(area, start + i));
  // The address character, STX, the letter and every field byte sum to zero.
  unsigned int sum = a + tq8031::kStx + tq8031::kReadLetter;
  for (unsigned char f : fields) sum += f;
  // Negates the sum modulo 256: low byte 0x4D gives 0xB3, while 0 gives 0x100, which Low cuts to
  // 0.
  fields.push_back(Low(static_cast<int>(0x100u - (sum & 0xFFu))));

  Bytes reply = {tq8031::kSoh, a, tq8031::kStx, tq8031::kReadLetter};
  for (unsigned char f : fields) PushHex(reply, f);
  reply.push_back(tq8031::kEot);
  return reply;
}

Bytes Peer::Answer(const unsigned char* frame, unsigned int len) const {
  if (len == 2 && frame[0] == tq8031::kEnq) return {tq8031::kSyn, frame[1], tq8031::kAck};
  // The length is tested first, so frame[3] is not read from a shorter frame.
  if (len == tq8031::kReadRequestSize && frame[3] == tq8031::kReadLetter) {
    const int area = RequestField(frame, 0);
    const int start = RequestField(frame, 1) * 256 + RequestField(frame, 2);
    const int count = RequestField(frame, 3) * 256 + RequestField(frame, 4);
    return DataReply(frame[1], area, start, count);
  }
  if (len == tq8031::kWriteRequestSize && frame[3] == tq8031::kWriteLetter) return {tq8031::kAck};
  return {};
}

}  // namespace bench
