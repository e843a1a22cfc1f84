// The host's turnaround: the time from reading an answer to writing the next frame.
//
// A log-linear histogram of whole microseconds, small enough to keep one per device:
// - below 64 µs every microsecond has its bucket (exact);
// - from 64 µs to 16.384 ms, 32 buckets per power of two;
// - from 16.384 ms to 16.777216 s (2^24 µs), 16 buckets per power of two;
// - one bucket for everything longer.
// A quantile is taken by nearest rank (the sample at rank q * (count - 1), rounded down)
// and given as the middle of its bucket: exact to the microsecond below 64 µs, within
// 1.6% of that sample up to 16.384 ms, within 3.2% up to 16.777216 s, and 16.777216 s
// (the last bucket's start) for a sample beyond.
//
// The counters are 32 bits. Before one would pass 2^32 - 1 every counter is halved
// (rounded up, so no bucket seen is forgotten): the quantiles keep the shape of the
// samples, the older ones weighing half what the newer do. Count() stays exact.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

/// Times from reading an answer to the next frame written, in a fixed histogram.
class TurnaroundStats {
 public:
  /// Counts `d`; a negative duration counts as 0.
  void Add(std::chrono::nanoseconds d) { Add(d, 1); }
  /// Counts `d` `times` times.
  void Add(std::chrono::nanoseconds d, std::uint64_t times);
  /// Every duration added (at most 2^64 - 1).
  std::uint64_t Count() const { return count_; }
  /// The `q`-quantile (0..1, clamped), in microseconds; 0 when nothing was added.
  double QuantileMicros(double q) const;

 private:
  static constexpr std::size_t kBuckets = 481;

  static std::size_t BucketOf(std::uint64_t micros);
  static double MiddleOf(std::size_t bucket);
  void HalveAll();

  std::uint32_t buckets_[kBuckets] = {};
  std::uint64_t count_ = 0;
};

// Kept small enough for one per device on a host of hundreds.
static_assert(sizeof(TurnaroundStats) <= 2048, "a device's turnaround histogram stays small");
