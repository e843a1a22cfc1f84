// The byte transport of a serial-port device as the framework sees it.
#pragma once

class QRXPort {
 public:
  virtual ~QRXPort() = default;

  /// Opens the line if it is not open; true when it is open afterwards.
  virtual bool Open() = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  /// Sends all `len` bytes or fails; true when every byte was handed over.
  virtual bool Write(const unsigned char* data, unsigned int len) = 0;
  /// Drops input that arrived before now (stale answers of an earlier exchange).
  virtual void DiscardInput() = 0;
};
