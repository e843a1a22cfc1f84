/*
 * Turns SIGINT and SIGTERM into a flag: the handler just sets it, and the signals stay blocked
 * outside a wait that uses the prepared mask.
 */
#include "stop_signals.h"

#include <csignal>

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void OnStopSignal(int) { stop_requested = 1; }
}  // namespace

StopSignals::StopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a stop interrupts the wait
  sigaction(SIGINT, &action, &saved_int_);
  sigaction(SIGTERM, &action, &saved_term_);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, &saved_mask_);
  wait_mask_ = saved_mask_;
  sigdelset(&wait_mask_, SIGINT);
  sigdelset(&wait_mask_, SIGTERM);
}

StopSignals::~StopSignals() {
  // Unblocked while the handler is still in place: a pending stop then sets the flag instead of
  // ending the process.
  sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
  sigaction(SIGINT, &saved_int_, nullptr);
  sigaction(SIGTERM, &saved_term_, nullptr);
}

bool StopSignals::Requested() const { return stop_requested != 0; }
