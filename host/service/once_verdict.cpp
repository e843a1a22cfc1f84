/*
 * Records how each device's first round ended and reports a stop request once all have one, or as
 * soon as the host's own stop request is raised.
 */
#include "once_verdict.h"

#include <cstdio>

OnceVerdict::OnceVerdict(std::vector<std::string> devices, const StopRequest& stop)
    : devices_(std::move(devices)), results_(devices_.size()), stop_(stop) {}

void OnceVerdict::OnRoundEnd(const RoundEnd& end) {
  // Later rounds of a device are ignored, which keeps ended_ equal to the number of filled
  // results; Requested relies on that.
  if (end.device_index >= results_.size() || results_[end.device_index]) return;
  results_[end.device_index] = Result{end.cause, end.round_time};
  ++ended_;
}

// With no devices this is true from the start.
bool OnceVerdict::Requested() const { return ended_ == results_.size() || stop_.Requested(); }

std::vector<std::string> OnceVerdict::Lines() const {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const auto& result = results_[i];
    std::string line = devices_[i] + ": ";
    if (!result) {
      line += "not polled (stopped first)";
    } else if (result->cause == RoundCause::kCompleted) {
      char took[48];
      std::snprintf(took, sizeof(took), "answered in %.3f s",
                    std::chrono::duration<double>(result->round_time).count());
      line += took;
    } else {
      line += std::string("no answer (") + CauseName(result->cause) + ")";
    }
    lines.push_back(line);
  }
  return lines;
}

bool OnceVerdict::AllAnswered() const {
  for (const auto& result : results_) {
    // A device that was never polled counts as not answered.
    if (!result || result->cause != RoundCause::kCompleted) return false;
  }
  return true;
}
