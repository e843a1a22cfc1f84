// Feeding what a serial line delivers to a device until its exchange ends, with a
// limit on the device's silence, interruptible by SIGINT and SIGTERM.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>

#include "qrx_spdevice.h"
#include "serial_port.h"

enum class ExchangeEnd {
  kDone,      ///< the caller's condition became true
  kRefused,   ///< the device ended the exchange itself (process returned false)
  kSilent,    ///< nothing arrived within the timeout
  kVanished,  ///< the port is gone or closed
  kStopped,   ///< SIGINT or SIGTERM
};

/// Blocks SIGINT and SIGTERM except while waiting, so a stop request is never missed.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// The signal mask to wait with: the stop signals unblocked.
  const sigset_t* WaitMask() const { return &wait_mask_; }
  static bool Requested();

 private:
  sigset_t wait_mask_;
  sigset_t saved_mask_;
  struct sigaction saved_int_ {};
  struct sigaction saved_term_ {};
};

class LineDriver {
 public:
  LineDriver(const StopSignals& signals, std::chrono::milliseconds timeout)
      : signals_(signals), timeout_(timeout) {}

  /// Passes every chunk from `port` to `device` until `done()` holds after a chunk,
  /// the device refuses one, the line falls silent for the timeout, or a stop.
  ExchangeEnd Drive(QRXSPDevice& device, SerialPort& port, const std::function<bool()>& done);
  /// Sleeps until `deadline` unless a stop comes first; false on a stop.
  bool SleepUntil(std::chrono::steady_clock::time_point deadline) const;

  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  const StopSignals& signals_;
  std::chrono::milliseconds timeout_;
  unsigned char chunk_[QRXSPDevice::kRecvCapacity];
};
