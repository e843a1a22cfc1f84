// A port that keeps every frame a device sends, for tests.
#pragma once

#include <string>
#include <vector>

#include "qrx_port.h"

using Bytes = std::vector<unsigned char>;

/// Prints "port: " and the frame as "05 25" as a line on standard output (C stdio, the
/// stream the driver's trace goes to).
void EchoToStdout(const Bytes& frame);

class RecordingPort : public QRXPort {
 public:
  bool Open() override {
    ++opens;
    open = opens_succeed;
    return open;
  }
  void Close() override { open = false; }
  bool IsOpen() const override { return open; }
  bool Write(const unsigned char* data, unsigned int len) override {
    frames.emplace_back(data, data + len);
    if (echo_to_stdout) EchoToStdout(frames.back());
    return writes_succeed;
  }
  void DiscardInput() override { ++discards; }

  /// The last frame sent; empty when none was.
  Bytes Last() const { return frames.empty() ? Bytes{} : frames.back(); }
  /// Every frame sent, joined.
  Bytes All() const;

  std::vector<Bytes> frames;
  bool open = true;
  bool opens_succeed = true;
  bool writes_succeed = true;
  /// When set, every frame is also printed on standard output as "port: 05 25", so
  /// that one log shows the frames in order with the driver's trace.
  bool echo_to_stdout = false;
  int opens = 0;
  int discards = 0;
};

/// Parses "01 25 02" (blanks optional) into bytes.
Bytes HexBytes(const std::string& text);
/// Formats bytes as "01 25 02".
std::string SpacedHex(const Bytes& bytes);
