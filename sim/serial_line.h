// The simulator's end of the serial line: a new pseudo-terminal or an existing serial
// device, set raw at the line's settings.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tq8031sim {

enum class Parity { kNone, kEven, kOdd };

struct LineSettings {
  unsigned baud = 9600;
  unsigned data_bits = 7;
  Parity parity = Parity::kEven;
};

/// Bits one character takes on the line: start, data, parity if any, one stop bit.
unsigned BitsPerChar(const LineSettings& settings);

/// True if `baud` is one of the speeds the line can be set to.
bool IsSupportedBaud(unsigned baud);

/// Opening or setting up the line failed; the message names the device and the cause.
class LineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An open line. The simulator reads and writes fd(), which is non-blocking. For a
/// pseudo-terminal it also holds the slave side open for its whole life, so that the
/// master side never sees a hang-up when a client closes and reopens the slave.
class SerialLine {
 public:
  /// Opens a pseudo-terminal with its slave side raw (no echo, no line editing, no CR/LF
  /// mapping); path() is the slave's path for clients.
  static SerialLine OpenPty(const LineSettings& settings);

  /// Opens an existing serial device raw at `settings`. Settings the device does not take
  /// (a pseudo-terminal keeps 8 bits, no parity) are reported in notes(), not as errors.
  static SerialLine OpenPort(const std::string& path, const LineSettings& settings);

  SerialLine(SerialLine&& other) noexcept;
  SerialLine& operator=(SerialLine&& other) noexcept;
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;
  ~SerialLine();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  SerialLine() = default;
  void Close();

  int fd_ = -1;
  int slave_fd_ = -1;
  std::string path_;
  std::vector<std::string> notes_;
};

}  // namespace tq8031sim
