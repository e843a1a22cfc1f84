// What a benchmark wires the driver to: a port that keeps the last frame in a
// fixed buffer, a controller that only counts records, and a peer that answers
// the driver's frames the way the field device does.
#pragma once

#include <cstddef>
#include <vector>

#include "qrx_controller.h"
#include "qrx_port.h"

namespace bench {

using Bytes = std::vector<unsigned char>;

/// Keeps the last frame written, without allocating, and counts the writes.
class FixedPort : public QRXPort {
 public:
  bool Open() override { return true; }
  void Close() override {}
  bool IsOpen() const override { return true; }
  bool Write(const unsigned char* data, unsigned int len) override;
  void DiscardInput() override {}

  const unsigned char* LastFrame() const { return last_; }
  unsigned int LastLength() const { return last_len_; }
  unsigned long Writes() const { return writes_; }

 private:
  unsigned char last_[64] = {};
  unsigned int last_len_ = 0;
  unsigned long writes_ = 0;
};

/// Accepts every record and history entry and counts the records.
class NullController : public QRXController {
 public:
  bool PublishRecord(QRXVDevice&, int, const unsigned char*, unsigned int, bool) override {
    ++records;
    return true;
  }
  bool StoreHistory(QRXVDevice&, const unsigned char*, unsigned int) override { return true; }

  long records = 0;
};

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
