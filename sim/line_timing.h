// How a real line differs from a perfect one in time: a device's answer time that varies
// from answer to answer, an adapter that hands the sent bytes over in bursts, and the
// record of each exchange's times on the device's side of the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "faults.h"

namespace tq8031sim {

/// Bounds of a pause, in nanoseconds, both included; min_ns <= max_ns.
struct DelayRange {
  std::uint64_t min_ns = 0;
  std::uint64_t max_ns = 0;
};

/// Parses "MIN-MAX" in milliseconds, each with an optional fraction (e.g. "0-3",
/// "0.5-10"), MIN not above MAX, MAX not above `max_ms`. On a bad text returns nullopt
/// and sets `error` to why.
std::optional<DelayRange> ParseDelayRange(std::string_view text, std::uint64_t max_ms,
                                          std::string& error);

/// Pauses drawn uniformly from a range, one per call, from a seeded stream: the same seed
/// gives the same sequence.
class AnswerDelays {
 public:
  AnswerDelays(DelayRange range, std::uint64_t seed);
  std::chrono::nanoseconds Next();

 private:
  DelayRange range_;
  SplitMixRandom random_;
};

/// The ticks of an adapter's latency timer: origin + k * period for every whole k >= 0.
class BurstClock {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  /// `period` must be positive.
  BurstClock(TimePoint origin, std::chrono::nanoseconds period);

  /// The first tick at or after `t` (the origin for any `t` before it).
  TimePoint TickAtOrAfter(TimePoint t) const;
  /// The last tick at or before `t`; before the origin, a time before every due byte.
  TimePoint TickAtOrBefore(TimePoint t) const;

 private:
  TimePoint origin_;
  std::chrono::nanoseconds period_;
};

/// One exchange as the device sees it: when the last byte of an answer went out and when
/// the first byte the master sent after it came in, both in ns of CLOCK_MONOTONIC.
struct ExchangeTimes {
  std::int64_t answer_end_ns = 0;
  std::int64_t next_request_ns = 0;
};

/// Pairs each answer's end with the master's next byte. An answer that ends before the
/// master sent anything after the one before it replaces that one: the master's byte
/// follows the later answer.
class ExchangeTimer {
 public:
  void AnswerEnded(std::int64_t ns) { answer_end_ns_ = ns; }
  /// A byte of the master's came in at `ns`: the exchange it completes, if one is open.
  std::optional<ExchangeTimes> RequestArrived(std::int64_t ns);

 private:
  std::optional<std::int64_t> answer_end_ns_;
};

}  // namespace tq8031sim
