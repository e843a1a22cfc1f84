// qrxhost --once: one round per device, then a line per device telling whether it
// answered, for commissioning a site. The verdict watches the loop's rounds and asks
// it to stop once every device has had its round.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "event_loop.h"
#include "loop_observer.h"

class OnceVerdict : public LoopObserver, public StopRequest {
 public:
  /// `devices` in the order the loop has them; `stop` is the host's own stop request.
  OnceVerdict(std::vector<std::string> devices, const StopRequest& stop);

  void OnRoundEnd(const RoundEnd& end) override;
  bool Requested() const override;
  int WakeFd() const override { return stop_.WakeFd(); }

  /// "boiler: answered in 0.992 s" or "pump: no answer (silence)", one per device.
  std::vector<std::string> Lines() const;
  bool AllAnswered() const;

 private:
  struct Result {
    RoundCause cause;
    std::chrono::nanoseconds round_time;
  };
  std::vector<std::string> devices_;
  std::vector<std::optional<Result>> results_;
  std::size_t ended_ = 0;
  const StopRequest& stop_;
};
