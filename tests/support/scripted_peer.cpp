/*
 * Plays the device's side of the line: a frame is sorted by its length, decoded, checked against
 * its checksum, and then answered or met with an empty reply. Register values come from a formula
 * on area and address, so a test can work out the expected data by itself. The only state that
 * changes between frames is the list of served reads.
 */
#include "scripted_peer.h"

namespace {

constexpr unsigned char kSoh = 0x01, kStx = 0x02, kEtx = 0x03, kEot = 0x04, kEnq = 0x05,
                        kAck = 0x06, kNak = 0x15, kSyn = 0x16;
constexpr unsigned char kRead = 'J', kWrite = 'I';

void PushHex(Bytes& out, unsigned char value) {
  static const char kDigits[] = "0123456789ABCDEF";
  out.push_back(static_cast<unsigned char>(kDigits[value >> 4]));
  out.push_back(static_cast<unsigned char>(kDigits[value & 0xF]));
}

int HexNibble(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

unsigned char Low(int value) { return static_cast<unsigned char>(value & 0xFF); }

// The field bytes of a request of `len` bytes with `letter` from `a`, checksum
// last; empty when the frame is not well formed or its checksum is wrong.
Bytes RequestFields(const unsigned char* frame, std::size_t len, unsigned char a,
                    unsigned char letter) {
  // The shortest frame is four leading bytes, one hex pair and ETX, 7 in all; whole pairs keep the
  // length odd.
  if (len < 7 || len % 2 == 0 || frame[0] != kSoh || frame[1] != a || frame[2] != kStx ||
      frame[3] != letter || frame[len - 1] != kEtx) {
    return {};
  }
  Bytes fields;
  // SOH and ETX stay out of the sum and the checksum pair goes in, so a good frame adds up to 0
  // modulo 256.
  unsigned int sum = a + kStx + letter;
  for (std::size_t i = 4; i + 1 < len - 1; i += 2) {
    const int high = HexNibble(frame[i]);
    const int low = HexNibble(frame[i + 1]);
    if (high < 0 || low < 0) return {};
    fields.push_back(static_cast<unsigned char>(high * 16 + low));
    sum += fields.back();
  }
  if ((sum & 0xFF) != 0) return {};
  return fields;
}

}  // namespace

unsigned char ScriptedPeer::Register(int area, int address) {
  return Low(area * 37 + address * 11 + 5);
}

Bytes DataReply(unsigned char a, int area, int start, const Bytes& data, bool with_etx) {
  Bytes fields = {Low(area), Low(start >> 8), Low(start), Low(static_cast<int>(data.size()) >> 8),
                  Low(static_cast<int>(data.size()))};
  fields.insert(fields.end(), data.begin(), data.end());
  unsigned int sum = a + kStx + kRead;
  for (unsigned char f : fields) sum += f;
  // With a = 0x25, area 5, start 0 and no data the sum is 0x76 and the checksum 0x8A. A sum of 0
  // gives 0x100, which Low cuts to 0.
  fields.push_back(Low(static_cast<int>(0x100 - (sum & 0xFF))));
  Bytes reply = {kSoh, a, kStx, kRead};
  for (unsigned char f : fields) PushHex(reply, f);
  if (with_etx) reply.push_back(kEtx);
  reply.push_back(kEot);
  return reply;
}

Bytes ScriptedPeer::Answer(const unsigned char* frame, std::size_t len) const {
  if (len == 2 && frame[0] == kEnq && frame[1] == address_char_) {
    return {kSyn, address_char_, kAck};
  }
  if (len == 17) {
    const Bytes f = RequestFields(frame, len, address_char_, kRead);
    // 17 bytes hold six pairs: area, two for start, two for count, and the checksum.
    if (f.size() != 6) return {};
    const PeerRead read{f[0], f[1] * 256 + f[2], f[3] * 256 + f[4]};
    reads.push_back(read);
    Bytes data;
    for (int i = 0; i < read.count; ++i) data.push_back(Register(read.area, read.start + i));
    return DataReply(address_char_, read.area, read.start, data, with_etx);
  }
  if (len == 15 && RequestFields(frame, len, address_char_, kWrite).size() == 5) {
    return {ack_writes ? kAck : kNak};
  }
  return {};
}
