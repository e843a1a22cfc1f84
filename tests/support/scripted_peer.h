// A field device in a few lines, for tests, benchmarks and fuzz seeds: it answers
// the driver's frames from a fixed register formula and keeps the reads it served.
// It decodes every request itself and shares no code with the driver, so a frame
// the driver gets wrong gets no answer. Free of GoogleTest.
#pragma once

#include <cstddef>
#include <vector>

using Bytes = std::vector<unsigned char>;

/// A data reply from address character `a` for `data` read from (area, start):
/// SOH, A, STX, J, then as upper-case hexadecimal pairs the area, start, count
/// (data.size()), the data and the checksum, then ETX when asked, then EOT.
Bytes DataReply(unsigned char a, int area, int start, const Bytes& data, bool with_etx = false);

/// A read the peer answered, as the request asked it.
struct PeerRead {
  int area;
  int start;
  int count;
  bool operator==(const PeerRead& other) const {
    return area == other.area && start == other.start && count == other.count;
  }
};

/// Answers the driver's frames the way the field device does.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(unsigned int address = 5)
      : address_char_(static_cast<unsigned char>((address + 0x20) & 0xFF)) {}

  /// The register value the peer reports for (area, address).
  static unsigned char Register(int area, int address);

  /// The answer to one frame from the driver: the handshake to its poll frame, the
  /// data reply to a well-formed read request, ACK (or NAK) to a well-formed write;
  /// empty for anything else.
  Bytes Answer(const unsigned char* frame, std::size_t len) const;
  Bytes Answer(const Bytes& frame) const { return Answer(frame.data(), frame.size()); }

  bool with_etx = false;
  bool ack_writes = true;
  /// Every read answered, in order: a record of what was asked, kept by a peer that
  /// otherwise answers the same frame the same way every time.
  mutable std::vector<PeerRead> reads;

 private:
  unsigned char address_char_;
};
