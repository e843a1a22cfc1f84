/*
 * Passes what a serial port delivers to a device until the exchange ends, and sleeps between
 * exchanges. Both waits are ppoll calls that SIGINT and SIGTERM can interrupt. A StopSignals
 * object comes first: it keeps the two signals blocked outside the waits, and its handler just
 * sets a flag, which the loops test before each wait.
 */
#include "line_driver.h"

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace {

// Nothing here clears the flag, so after one stop each later Drive or SleepUntil returns at once.
volatile std::sig_atomic_t stop_requested = 0;

void OnStopSignal(int) { stop_requested = 1; }

// A negative duration becomes zero, since ppoll rejects negative times; 1.5 s becomes 1 s and
// 500,000,000 ns.
timespec ToTimespec(std::chrono::steady_clock::duration d) {
  if (d < std::chrono::steady_clock::duration::zero()) d = {};
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return timespec{static_cast<time_t>(s.count()), static_cast<long>(ns.count())};
}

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
  // Built from the caller's mask, so other signals it had blocked stay blocked during a wait.
  wait_mask_ = saved_mask_;
  sigdelset(&wait_mask_, SIGINT);
  sigdelset(&wait_mask_, SIGTERM);
}

StopSignals::~StopSignals() {
  // The mask goes back before the handlers: a stop still pending then reaches our handler instead
  // of the earlier action, which may end the process.
  sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
  sigaction(SIGINT, &saved_int_, nullptr);
  sigaction(SIGTERM, &saved_term_, nullptr);
}

bool StopSignals::Requested() { return stop_requested != 0; }

ExchangeEnd LineDriver::Drive(QRXSPDevice& device, SerialPort& port,
                              const std::function<bool()>& done) {
  auto last_heard = std::chrono::steady_clock::now();
  for (;;) {
    if (StopSignals::Requested()) return ExchangeEnd::kStopped;
    if (!port.IsOpen()) return ExchangeEnd::kVanished;
    // The limit runs from the last chunk, not from the start: with a 500 ms timeout, a chunk at
    // 400 ms moves the end to 900 ms. Echo bytes that Read holds back come as kNothing and don't
    // extend it.
    const auto left = last_heard + timeout_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return ExchangeEnd::kSilent;
    pollfd fd{port.Fd(), POLLIN, 0};
    const timespec wait = ToTimespec(left);
    const int ready = ppoll(&fd, 1, &wait, signals_.WaitMask());
    if (ready < 0 && errno != EINTR) return ExchangeEnd::kVanished;
    // A timeout or a signal goes back to the top, where the stop flag and the time left decide.
    if (ready <= 0) continue;
    for (;;) {
      const ReadResult got = port.Read(chunk_, sizeof(chunk_));
      if (got.status == ReadResult::Status::kVanished) return ExchangeEnd::kVanished;
      if (got.status == ReadResult::Status::kNothing) break;
      last_heard = std::chrono::steady_clock::now();
      const bool handled = device.process(chunk_, static_cast<unsigned int>(got.count));
      // Tested before the refusal, so a chunk that completes the exchange counts as kDone even
      // when process returned false.
      if (done()) return ExchangeEnd::kDone;
      if (!handled) return ExchangeEnd::kRefused;
    }
  }
}

bool LineDriver::SleepUntil(std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    if (StopSignals::Requested()) return false;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    const timespec wait = ToTimespec(left);
    // With no descriptors this is a plain sleep; its result doesn't matter, as the flag and the
    // clock are tested again.
    ppoll(nullptr, 0, &wait, signals_.WaitMask());
  }
}
