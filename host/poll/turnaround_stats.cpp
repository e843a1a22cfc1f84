#include "turnaround_stats.h"

#include <algorithm>

void TurnaroundStats::Add(std::chrono::nanoseconds d) {
  const long long us = std::max<long long>(0, d.count() / 1000);
  std::size_t bucket;
  if (us < static_cast<long long>(kFine)) {
    bucket = static_cast<std::size_t>(us);
  } else {
    bucket = std::min(kFine + static_cast<std::size_t>((us - 1000) / 100), kFine + kCoarse);
  }
  ++buckets_[bucket];
  ++count_;
}

double TurnaroundStats::QuantileMicros(double q) const {
  if (count_ == 0) return 0;
  const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(count_ - 1));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i <= kFine + kCoarse; ++i) {
    seen += buckets_[i];
    if (seen > rank) return i < kFine ? static_cast<double>(i) : 1000.0 + (i - kFine) * 100.0;
  }
  return 0;
}
