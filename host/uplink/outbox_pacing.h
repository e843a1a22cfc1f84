// The outbox's pace, as pure rules on a time handed in: the rate of the backlog, when
// acknowledged rows go into the cursor, and how often lost rows are said.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

/// Backlog rows handed out at `rate` a second, from a burst of at most `burst` rows.
class BacklogRate {
 public:
  using Clock = std::chrono::steady_clock;
  BacklogRate(double rate, std::size_t burst) : rate_(rate), burst_(static_cast<double>(burst)) {}

  /// At a connection: a first burst of up to `burst` rows, or `rate` when that is less.
  void Restart(Clock::time_point now);
  /// Adds what `rate` gave since the last refill, up to the burst (at least one row).
  void Refill(Clock::time_point now);
  /// Whole rows that may go now.
  std::size_t Allowance() const { return static_cast<std::size_t>(tokens_); }
  void Spend(std::size_t rows) { tokens_ -= static_cast<double>(rows); }
  /// The time one row takes at `rate`: how long to wait while a backlog is left.
  Clock::duration Step() const;

 private:
  double rate_, burst_;
  double tokens_ = 0;
  Clock::time_point refilled_{};
};

/// Acknowledged rows waiting to go into the cursor. Each write of the cursor is a
/// synchronous commit, so they go in groups, at most once an interval: a kill loses
/// at most that interval's acknowledgements, whose rows go again.
class AckBatch {
 public:
  using Clock = std::chrono::steady_clock;
  AckBatch(std::size_t group, Clock::duration interval, Clock::time_point now)
      : group_(group), interval_(interval), tried_at_(now) {}

  void Add(const std::vector<std::int64_t>& rows) { rows_.insert(rows.begin(), rows.end()); }
  bool Holds(std::int64_t row) const { return rows_.count(row) != 0; }
  /// At a stop, with a full group, or an interval after the last try; never when empty.
  bool Due(bool stopping, Clock::time_point now) const;
  std::vector<std::int64_t> Rows() const { return {rows_.begin(), rows_.end()}; }
  /// The cursor was written (`written`) or tried at `now`; written rows are done with.
  void Tried(bool written, Clock::time_point now);

 private:
  std::size_t group_;
  Clock::duration interval_;
  std::set<std::int64_t> rows_;
  Clock::time_point tried_at_;
};

/// Rows lost to the uplink, said on standard error at once, then at most once an
/// interval with what came in between, and at the stop whatever is held back.
class LossReport {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LossReport(Clock::duration interval) : interval_(interval) {}

  /// `lost` more rows at `now` (`last`: the stop). Returns how many to say now; 0: none.
  std::uint64_t Note(std::uint64_t lost, bool last, Clock::time_point now);

 private:
  Clock::duration interval_;
  std::uint64_t unreported_ = 0;
  std::optional<Clock::time_point> reported_at_;
};
