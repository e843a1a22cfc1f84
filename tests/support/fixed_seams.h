// A port and a controller that allocate nothing, for the allocation test and the
// benchmarks of the receive path. Header-only and free of GoogleTest.
#pragma once

#include <cstring>

#include "qrx_controller.h"
#include "qrx_port.h"

/// Keeps the last frame written in a fixed buffer and counts the writes.
class FixedPort : public QRXPort {
 public:
  bool Open() override { return true; }
  void Close() override {}
  bool IsOpen() const override { return true; }
  bool Write(const unsigned char* data, unsigned int len) override {
    if (len > sizeof(last_)) return false;
    std::memcpy(last_, data, len);
    last_len_ = len;
    ++writes_;
    return true;
  }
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
