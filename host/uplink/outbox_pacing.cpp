/*
 * Paces the outbox by arithmetic on time points the caller passes in: a token bucket for the
 * backlog, a batch trigger for acknowledged rows and a throttle for loss reports.
 */
#include "outbox_pacing.h"

#include <algorithm>

void BacklogRate::Restart(Clock::time_point now) {
  tokens_ = std::min(rate_, burst_);
  refilled_ = now;
}

void BacklogRate::Refill(Clock::time_point now) {
  const double added = rate_ * std::chrono::duration<double>(now - refilled_).count();
  // The floor of one token lets a rate below one row a second, say 0.25, still gather a whole row.
  tokens_ = std::min(tokens_ + added, std::max(1.0, std::min(rate_, burst_)));
  refilled_ = now;
}

BacklogRate::Clock::duration BacklogRate::Step() const {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_));
}

bool AckBatch::Due(bool stopping, Clock::time_point now) const {
  return !rows_.empty() && (stopping || rows_.size() >= group_ || now - tried_at_ >= interval_);
}

void AckBatch::Tried(bool written, Clock::time_point now) {
  if (written) rows_.clear();
  tried_at_ = now;
}

std::uint64_t LossReport::Note(std::uint64_t lost, bool last, Clock::time_point now) {
  unreported_ += lost;
  if (unreported_ == 0 || (!last && reported_at_ && now - *reported_at_ < interval_)) return 0;
  const std::uint64_t said = unreported_;
  unreported_ = 0;
  reported_at_ = now;
  return said;
}
