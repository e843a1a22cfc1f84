// SIGINT, SIGTERM and SIGHUP as a stop request that ends the host wherever it is, and
// SIGPIPE ignored, so that an output whose reader is gone is an output failure, not the
// end of the host.
#pragma once

#include <signal.h>

#include "event_loop.h"

/// While it lives, the stop signals are unblocked and caught without SA_RESTART: a
/// blocking call (opening a FIFO that has no other end, say) returns EINTR, and a stop
/// that arrives just before the event loop waits wakes the wait through WakeFd().
class StopSignals : public StopRequest {
 public:
  StopSignals();
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// True once a stop signal arrived.
  bool Requested() const override;
  /// Readable once a stop signal arrived (an eventfd); -1 when none could be made.
  int WakeFd() const override;
  /// The signal that asked for the stop (0: none).
  int Signal() const;

 private:
  sigset_t saved_mask_;
  struct sigaction saved_int_ {};
  struct sigaction saved_term_ {};
  struct sigaction saved_hup_ {};
  struct sigaction saved_pipe_ {};
};
