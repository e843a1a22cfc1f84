// SIGINT and SIGTERM as a stop request that a waiting event loop never misses.
#pragma once

#include <signal.h>

#include "event_loop.h"

/// Blocks SIGINT and SIGTERM except while waiting in ppoll with WaitMask().
class StopSignals : public StopRequest {
 public:
  StopSignals();
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// The signal mask to wait with: the stop signals unblocked.
  const sigset_t* WaitMask() const override { return &wait_mask_; }
  /// True once a stop signal arrived.
  bool Requested() const override;

 private:
  sigset_t wait_mask_;
  sigset_t saved_mask_;
  struct sigaction saved_int_ {};
  struct sigaction saved_term_ {};
};
