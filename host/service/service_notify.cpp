/*
 * Tells the service manager, through the given send function, that the host is ready or stopping,
 * which devices answer, and that its event loop still turns. Round ends update one answer per
 * device, and a status goes out only when its text changes.
 */
#include "service_notify.h"

#include <systemd/sd-daemon.h>

namespace {

constexpr std::size_t kNamesShown = 5;

std::string Devices(std::size_t n) { return n == 1 ? "device" : "devices"; }

}  // namespace

// Example: of three devices one answers, "pump" does not and one has had no round, which gives "1
// of 3 devices answering; not answering: pump; 1 not polled yet". With seven silent devices five
// are named, followed by "and 2 more".
std::string AnsweringStatus(const std::vector<std::string>& names,
                            const std::vector<std::optional<bool>>& answered) {
  std::size_t answering = 0, unknown = 0;
  std::vector<const std::string*> silent;
  for (std::size_t i = 0; i < names.size() && i < answered.size(); ++i) {
    if (!answered[i]) {
      ++unknown;
    } else if (*answered[i]) {
      ++answering;
    } else {
      silent.push_back(&names[i]);
    }
  }
  if (unknown == names.size())
    return "polling " + std::to_string(names.size()) + " " + Devices(names.size());
  std::string text = std::to_string(answering) + " of " + std::to_string(names.size()) + " " +
                     Devices(names.size()) + " answering";
  if (!silent.empty()) {
    text += "; not answering: ";
    for (std::size_t i = 0; i < silent.size() && i < kNamesShown; ++i) {
      text += (i > 0 ? ", " : "") + *silent[i];
    }
    if (silent.size() > kNamesShown) {
      text += " and " + std::to_string(silent.size() - kNamesShown) + " more";
    }
  }
  if (unknown > 0) text += "; " + std::to_string(unknown) + " not polled yet";
  return text;
}

ServiceNotifier::ServiceNotifier(std::vector<std::string> devices, Send send)
    : devices_(std::move(devices)), answered_(devices_.size()), send_(std::move(send)) {}

void ServiceNotifier::Ready() {
  status_ = AnsweringStatus(devices_, answered_);
  send_("READY=1\nSTATUS=" + status_);
}

void ServiceNotifier::Stopping() { send_("STOPPING=1"); }

void ServiceNotifier::OnRoundEnd(const RoundEnd& end) {
  // An interrupted round says nothing about the device, so its previous answer stands.
  if (end.device_index >= answered_.size() || end.cause == RoundCause::kInterrupted) return;
  answered_[end.device_index] = end.completed();
  SendStatus();
}

void ServiceNotifier::SendStatus() {
  std::string status = AnsweringStatus(devices_, answered_);
  if (status == status_) return;
  status_ = std::move(status);
  send_("STATUS=" + status_);
}

void ServiceNotifier::FeedWatchdog(EventLoop& events, std::chrono::microseconds interval) {
  // A zero interval means no watchdog is wanted: no message is sent and no timer set.
  if (interval <= std::chrono::microseconds::zero()) return;
  events_ = &events;
  // Feeding at half the interval leaves room for a late pass: 30 s allowed means a message every
  // 15 s.
  period_ = interval / 2;
  send_("WATCHDOG=1");
  ArmWatchdog();
}

// The timer runs only when the loop makes a pass, so the watchdog is fed exactly as long
// as the loop goes round, however quiet its lines are.
void ServiceNotifier::ArmWatchdog() {
  // Each firing sets the next timer. The callback uses this object and the event loop, so both
  // must outlive the pending timer.
  events_->AddTimer(EventLoop::Clock::now() + period_, [this] {
    send_("WATCHDOG=1");
    ArmWatchdog();
  });
}

std::chrono::microseconds SystemdWatchdogInterval() {
  uint64_t usec = 0;
  // Zero means the watchdog is off and a negative result is an error; both become a zero interval,
  // which FeedWatchdog ignores.
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds::zero();
  return std::chrono::microseconds(usec);
}

void NotifySystemd(const std::string& message) { sd_notify(0, message.c_str()); }
