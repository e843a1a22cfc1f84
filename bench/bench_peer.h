// What a benchmark wires the driver to: the non-allocating port and controller of
// the tests, and a peer that answers the driver's frames the way the field device does.
#pragma once

#include <cstddef>
#include <vector>

#include "fixed_seams.h"

namespace bench {

using Bytes = std::vector<unsigned char>;

using ::FixedPort;
using ::NullController;

/// Answers a poll frame with the handshake, a read request with the data reply
/// of the registers asked for and a write request with ACK.
class Peer {
 public:
  /// The value the peer holds in register `address` of `area`.
  static unsigned char Register(int area, int address);
  /// The data reply from address character `a` for `count` registers of `area`
  /// from `start`, checksum included.
  static Bytes DataReply(unsigned char a, int area, int start, int count);
  /// The answer to the frame of `len` bytes; empty for a frame it does not know.
  Bytes Answer(const unsigned char* frame, unsigned int len) const;
};

}  // namespace bench
