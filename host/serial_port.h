// The host's serial line: a real serial device or a pseudo-terminal, raw and non-blocking,
// reopened by the host after it vanishes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "qrx_port.h"

/// Line settings of the port; parity 0 none, 1 odd, 2 even; always one stop bit.
struct LineSettings {
  int baud_rate = 9600;
  int data_bits = 7;
  int parity = 2;
};

/// Outcome of one non-blocking read from the port.
struct ReadResult {
  enum class Status {
    kData,     ///< `count` bytes were read
    kNothing,  ///< no input is waiting now
    kVanished  ///< the line is gone (or was not open); the port is closed
  };
  Status status = Status::kNothing;
  size_t count = 0;
};

/// A serial port for one event-loop thread; failures go to the reporter once per outage.
class SerialPort : public QRXPort {
 public:
  using Reporter = std::function<void(const std::string&)>;

  /// Keeps the path, settings and reporter; nothing is opened until Open().
  SerialPort(std::string path, LineSettings settings, Reporter reporter);
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  /// Opens the line raw and non-blocking with the settings if it is not open already.
  bool Open() override;
  void Close() override;
  bool IsOpen() const override;
  /// Writes every byte, waiting while the line is full; false on a stall or a vanished line.
  bool Write(const unsigned char* data, unsigned int len) override;
  void DiscardInput() override;

  /// Reads what is waiting, up to `cap` bytes, without blocking.
  ReadResult Read(unsigned char* buf, size_t cap);
  /// The open descriptor for the host's poll loop, or -1 when closed.
  int Fd() const { return fd_; }
  /// True when the open line is a pseudo-terminal (it carries 8-bit bytes without parity).
  bool IsPseudoTerminal() const { return is_pty_; }
  const std::string& Path() const { return path_; }
  /// The last failure in words (path and reason); empty when none happened yet.
  const std::string& LastError() const { return last_error_; }
  /// How long Write() waits for a full line to take more bytes before it fails (default 2 s,
  /// kept within 0 ms to 1 hour).
  void SetWriteStallLimit(std::chrono::milliseconds limit);

 private:
  bool OpenDescriptor();
  bool ApplySettings();
  bool WaitWritable(std::chrono::steady_clock::time_point deadline);
  void RequestLowLatency();
  void FailOpen(const std::string& reason);
  void Vanish(const std::string& reason);
  void Report(const std::string& message);

  std::string path_;
  LineSettings settings_;
  Reporter reporter_;
  std::chrono::milliseconds write_stall_limit_{2000};
  int fd_ = -1;
  bool is_pty_ = false;
  bool outage_reported_ = false;  // an outage was reported and the port has not come back yet
  bool stall_reported_ = false;   // a write stall was reported and no write has succeeded since
  bool pty_note_given_ = false;
  std::string last_error_;
};
