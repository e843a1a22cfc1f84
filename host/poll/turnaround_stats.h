// The host's turnaround: the time from reading an answer to writing the next frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

/// Times from reading an answer to the next frame written, in a fixed histogram.
class TurnaroundStats {
 public:
  void Add(std::chrono::nanoseconds d);
  std::uint64_t Count() const { return count_; }
  /// The `q`-quantile (0..1), in microseconds.
  double QuantileMicros(double q) const;

 private:
  // 1 µs buckets below 1 ms, 100 µs buckets from 1 ms to 100 ms, then one more.
  static constexpr std::size_t kFine = 1000, kCoarse = 990;
  std::uint64_t buckets_[kFine + kCoarse + 1] = {};
  std::uint64_t count_ = 0;
};
