#include "turnaround_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Below 2^kExactBits µs a bucket per microsecond; then kFineBits of sub-buckets per power
// of two up to 2^kFineEnd µs, kCoarseBits of them up to 2^kTopBits µs, and the last bucket.
constexpr int kExactBits = 6, kFineBits = 5, kFineEnd = 14, kCoarseBits = 4, kTopBits = 24;
constexpr std::size_t kExact = std::size_t{1} << kExactBits;
constexpr std::size_t kFineStart = kExact;
constexpr std::size_t kCoarseStart =
    kFineStart + (std::size_t{1} << kFineBits) * (kFineEnd - kExactBits);
constexpr std::size_t kLast =
    kCoarseStart + (std::size_t{1} << kCoarseBits) * (kTopBits - kFineEnd);

constexpr std::uint32_t kFull = std::numeric_limits<std::uint32_t>::max();

int Log2(std::uint64_t value) { return 63 - __builtin_clzll(value); }

// The bucket of `micros` within a tier of 2^bits sub-buckets per power of two, counted
// from the power 2^first.
std::size_t SubBucket(std::uint64_t micros, int bits, int first) {
  const int power = Log2(micros);
  const auto sub = static_cast<std::size_t>(micros >> (power - bits)) - (std::size_t{1} << bits);
  return (static_cast<std::size_t>(power - first) << bits) + sub;
}

// The middle of sub-bucket `index` of such a tier.
double SubBucketMiddle(std::size_t index, int bits, int first) {
  const int power = first + static_cast<int>(index >> bits);
  const std::size_t sub = index & ((std::size_t{1} << bits) - 1);
  const double width = std::ldexp(1.0, power - bits);
  return (static_cast<double>((std::size_t{1} << bits) + sub) + 0.5) * width;
}

}  // namespace

std::size_t TurnaroundStats::BucketOf(std::uint64_t micros) {
  static_assert(kLast + 1 == kBuckets, "a bucket for every tier's sub-bucket and the last");
  if (micros < kExact) return static_cast<std::size_t>(micros);
  if (micros < (std::uint64_t{1} << kFineEnd)) {
    return kFineStart + SubBucket(micros, kFineBits, kExactBits);
  }
  if (micros < (std::uint64_t{1} << kTopBits)) {
    return kCoarseStart + SubBucket(micros, kCoarseBits, kFineEnd);
  }
  return kLast;
}

double TurnaroundStats::MiddleOf(std::size_t bucket) {
  if (bucket < kFineStart) return static_cast<double>(bucket);
  if (bucket < kCoarseStart) return SubBucketMiddle(bucket - kFineStart, kFineBits, kExactBits);
  if (bucket < kLast) return SubBucketMiddle(bucket - kCoarseStart, kCoarseBits, kFineEnd);
  return std::ldexp(1.0, kTopBits);
}

void TurnaroundStats::HalveAll() {
  for (std::uint32_t& count : buckets_) count = count / 2 + count % 2;
}

void TurnaroundStats::Add(std::chrono::nanoseconds d, std::uint64_t times) {
  const auto micros = static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count() / 1000));
  std::uint32_t& bucket = buckets_[BucketOf(micros)];
  count_ = times > std::numeric_limits<std::uint64_t>::max() - count_
               ? std::numeric_limits<std::uint64_t>::max()
               : count_ + times;
  // After 33 halvings every other bucket holds at most 1: more would only cycle this one.
  times = std::min(times, std::uint64_t{kFull} * 34);
  while (times > 0) {
    if (bucket == kFull) HalveAll();
    const std::uint64_t step = std::min<std::uint64_t>(times, kFull - bucket);
    bucket += static_cast<std::uint32_t>(step);
    times -= step;
  }
}

double TurnaroundStats::QuantileMicros(double q) const {
  std::uint64_t total = 0;
  for (const std::uint32_t count : buckets_) total += count;
  if (total == 0) return 0;
  q = std::isnan(q) ? 0.0 : std::min(1.0, std::max(0.0, q));
  const auto rank =
      std::min(total - 1, static_cast<std::uint64_t>(q * static_cast<double>(total - 1)));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    if (seen > rank) return MiddleOf(i);
  }
  return MiddleOf(kLast);
}
