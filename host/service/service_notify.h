// What systemd hears from the host, through libsystemd's sd_notify: READY=1 once every
// line is open and every device configured; WATCHDOG=1 from a timer on the poll loop,
// so that it stops exactly when the loop stops making passes (a silent device does not
// stop it, a wedged loop does); STATUS= how many devices answer, naming those that do
// not; STOPPING=1 at the end. Without NOTIFY_SOCKET libsystemd sends nothing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "event_loop.h"
#include "loop_observer.h"

/// "12 of 13 devices answering; not answering: pump" from each device's last round
/// (true: completed); devices without a round yet are counted apart.
std::string AnsweringStatus(const std::vector<std::string>& names,
                            const std::vector<std::optional<bool>>& answered);

class ServiceNotifier : public LoopObserver {
 public:
  using Send = std::function<void(const std::string&)>;
  /// `devices` in the loop's order; `send` passes one notification on (sd_notify).
  ServiceNotifier(std::vector<std::string> devices, Send send);

  void Ready();
  void Stopping();
  /// Feeds the watchdog from a timer on `events` every `interval / 2`; zero: no watchdog.
  void FeedWatchdog(EventLoop& events, std::chrono::microseconds interval);
  void OnRoundEnd(const RoundEnd& end) override;

 private:
  void SendStatus();
  void ArmWatchdog();

  std::vector<std::string> devices_;
  std::vector<std::optional<bool>> answered_;
  Send send_;
  std::string status_;
  EventLoop* events_ = nullptr;
  std::chrono::microseconds period_{0};
};

/// The watchdog interval systemd set for this process; zero when there is none.
std::chrono::microseconds SystemdWatchdogInterval();
/// One notification to systemd (nothing without NOTIFY_SOCKET).
void NotifySystemd(const std::string& message);
