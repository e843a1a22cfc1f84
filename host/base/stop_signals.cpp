#include "stop_signals.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace {

volatile std::sig_atomic_t stop_signal = 0;
int wake_fd = -1;

// Only async-signal-safe calls: a store and a write to the eventfd.
void OnStopSignal(int signal_number) {
  const int saved_errno = errno;
  stop_signal = signal_number;
  if (wake_fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_fd, &one, sizeof(one));
  }
  errno = saved_errno;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

StopSignals::StopSignals() {
  stop_signal = 0;
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a stop interrupts blocking calls
  sigaction(SIGINT, &action, &saved_int_);
  sigaction(SIGTERM, &action, &saved_term_);
  sigaction(SIGHUP, &action, &saved_hup_);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &saved_pipe_);
  // A parent may have started us with them blocked; a stop must get through.
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : kStopSignals) sigaddset(&stop, s);
  sigprocmask(SIG_UNBLOCK, &stop, &saved_mask_);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &saved_int_, nullptr);
  sigaction(SIGTERM, &saved_term_, nullptr);
  sigaction(SIGHUP, &saved_hup_, nullptr);
  sigaction(SIGPIPE, &saved_pipe_, nullptr);
  sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
  if (wake_fd >= 0) close(wake_fd);
  wake_fd = -1;
}

bool StopSignals::Requested() const { return stop_signal != 0; }

int StopSignals::WakeFd() const { return wake_fd; }

int StopSignals::Signal() const { return stop_signal; }
