// The host's serial line: a real serial device or a pseudo-terminal, raw and non-blocking,
// reopened by the host after it vanishes.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "echo_filter.h"
#include "qrx_port.h"

/// RS-485 direction control of a line, set with TIOCSRS485 each time the port opens. RTS
/// levels are logical, as the kernel's SER_RS485_RTS_* flags take them.
struct Rs485Settings {
  /// The longest delay around a send the kernel keeps, in milliseconds.
  static constexpr int kMaxDelayMs = 100;

  bool enabled = true;           ///< false: switch the line's RS-485 mode off
  bool rts_on_send = true;       ///< RTS level while sending
  bool rts_after_send = false;   ///< RTS level after sending; must differ from rts_on_send
  int delay_before_send_ms = 0;  ///< RTS switched this long before the first bit (0 to 100)
  int delay_after_send_ms = 0;   ///< and kept this long after the last one (0 to 100)
};

/// Line settings of the port; parity 0 none, 1 odd, 2 even; always one stop bit.
struct LineSettings {
  LineSettings() = default;
  LineSettings(int baud, int bits, int parity_mode)
      : baud_rate(baud), data_bits(bits), parity(parity_mode) {}

  int baud_rate = 9600;
  int data_bits = 7;
  int parity = 2;
  /// RS-485 mode of the line; empty: left as the driver has it.
  std::optional<Rs485Settings> rs485;
  /// The line hands back what the port sends (2-wire adapters): after each Write, Read
  /// drops those bytes once they have all come back. Bytes that only begin like them are
  /// handed on whole at the first byte that differs, so a missing echo costs nothing.
  bool discard_echo = false;
};

/// The terminal settings asked of a line, from its `current` ones: raw (no line
/// discipline, no translation, no output processing), no flow control of either kind,
/// the modem lines ignored, the receiver on, reads returning at once, one stop bit,
/// `data_bits` (5 to 8), `parity` (0 none, 1 odd, 2 even) and `baud_rate` both ways.
/// With parity, input parity is checked: a character with a parity error is read as a
/// NUL byte (INPCK on, IGNPAR and PARMRK off). Empty when the baud rate, data bits or
/// parity cannot be set.
std::optional<termios> LineRequest(const termios& current, int baud_rate, int data_bits,
                                   int parity);

/// What identifies the line at `path` whatever its spelling (a symbolic link, "/dev//pts/1"):
/// the device number of a character device, the file of anything else, or the path made
/// plain when nothing is there (yet).
std::string PortIdentity(const std::string& path);

/// True when an open (or stat) that failed with `error_number` found nothing at the path:
/// an adapter unplugged or not there yet, which may appear later.
bool PortIsMissing(int error_number);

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

  /// Opens the line raw and non-blocking with the settings if it is not open already, claims
  /// it for this host (an advisory lock and exclusive mode: a line another host holds is
  /// refused, naming the holder where /proc/locks tells, or saying that none was found),
  /// drops the input waiting, and sets its RS-485 mode when the settings have one (a
  /// pseudo-terminal, which has none, gets a note instead).
  bool Open() override;
  /// Gives the line up, clearing the exclusive mode Open set: a pseudo-terminal keeps it
  /// after the last close, and would refuse the next unprivileged host.
  void Close() override;
  bool IsOpen() const override;
  /// Writes every byte, waiting while the line is full; false on a stall or a vanished line.
  /// With discard_echo, the bytes it sent are the echo Read awaits; bytes held back as the
  /// echo of an earlier write that never came back whole are dropped.
  bool Write(const unsigned char* data, unsigned int len) override;
  /// Drops the input waiting, with the echo awaited and what was held back of it.
  void DiscardInput() override;

  /// Reads what is waiting, up to `cap` bytes, without blocking. With discard_echo, the
  /// echo of the last Write is left out: bytes that match it so far are held back (kNothing)
  /// until the echo is whole, when they are dropped, or a byte differs, when they are not.
  ReadResult Read(unsigned char* buf, size_t cap);
  /// Bytes read from the line since the port was made: handed on, held back or dropped.
  std::uint64_t BytesRead() const { return bytes_read_; }
  /// Echo bytes of the last Write not come back yet (0 without discard_echo).
  size_t EchoPending() const { return echo_.Pending(); }
  /// Bytes dropped as echo since the port was made.
  std::uint64_t EchoBytesDropped() const { return echo_.Dropped(); }
  /// The open descriptor for the host's poll loop, or -1 when closed.
  int Fd() const { return fd_; }
  /// True when the open line is a pseudo-terminal (it carries 8-bit bytes without parity).
  bool IsPseudoTerminal() const { return is_pty_; }
  const std::string& Path() const { return path_; }
  /// The last failure in words (path and reason); empty when none happened yet.
  const std::string& LastError() const { return last_error_; }
  /// True when the last Open failed because nothing is at the path (see PortIsMissing).
  bool Missing() const { return missing_; }
  /// How long Write() waits for a full line to take more bytes before it fails (default 2 s,
  /// kept within 0 ms to 1 hour).
  void SetWriteStallLimit(std::chrono::milliseconds limit);

 private:
  bool OpenDescriptor();
  bool Claim();
  bool ApplySettings();
  bool ApplyRs485();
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
  bool exclusive_ = false;        // this descriptor set the line's exclusive mode
  bool missing_ = false;          // the last open found nothing at the path
  bool outage_reported_ = false;  // an outage was reported and the port has not come back yet
  bool stall_reported_ = false;   // a write stall was reported and no write has succeeded since
  bool pty_note_given_ = false;
  bool rs485_note_given_ = false;
  EchoFilter echo_;  // the echo of the last Write, while it is awaited
  std::uint64_t bytes_read_ = 0;
  std::string last_error_;
};
