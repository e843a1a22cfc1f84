/*
 * Parses delay ranges, draws answer delays from them, rounds times to the ticks of a burst clock
 * and pairs answer ends with the requests that follow. Arithmetic is in whole nanoseconds.
 * AnswerDelays and ExchangeTimer change with each call, while BurstClock is fixed once built.
 */
#include "line_timing.h"

#include "numbers.h"

namespace tq8031sim {

std::optional<DelayRange> ParseDelayRange(std::string_view text, std::uint64_t max_ms,
                                          std::string& error) {
  const std::string quoted = "'" + std::string(text) + "'";
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    error = quoted + " is not a range MIN-MAX of milliseconds (e.g. 0-3 or 0.5-10)";
    return std::nullopt;
  }
  // Splits at the first dash, so "1-2-3" gives MIN "1" and MAX "2-3".
  const auto low = ParseMillisecondsAsNs(text.substr(0, dash), max_ms);
  const auto high = ParseMillisecondsAsNs(text.substr(dash + 1), max_ms);
  if (!low || !high) {
    error = quoted + ": MIN and MAX are milliseconds 0.." + std::to_string(max_ms) +
            " with at most six decimals (e.g. 0-3 or 0.5-10)";
    return std::nullopt;
  }
  if (*low > *high) {
    error = quoted + ": MIN is above MAX";
    return std::nullopt;
  }
  return DelayRange{*low, *high};
}

AnswerDelays::AnswerDelays(DelayRange range, std::uint64_t seed)
    // Mixed, so that the stream differs from the others seeded with the same number.
    : range_(range), random_(seed ^ 0x5DEECE66D0F1E2D3ULL) {}

std::chrono::nanoseconds AnswerDelays::Next() {
  // Needs min_ns <= max_ns, or the subtraction wraps. Equal bounds give span 0 and a constant
  // delay.
  const std::uint64_t span = range_.max_ns - range_.min_ns;
  // span + 1 cannot wrap: max_ns is far below 2^64. The modulo's bias is below
  // span / 2^64, nothing at these spans.
  const std::uint64_t offset = random_.Next() % (span + 1);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(range_.min_ns + offset));
}

BurstClock::BurstClock(TimePoint origin, std::chrono::nanoseconds period)
    : origin_(origin), period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)) {}

BurstClock::TimePoint BurstClock::TickAtOrAfter(TimePoint t) const {
  if (t <= origin_) return origin_;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin_);
  // Rounds up by adding one for a remainder: with a 16 ms period, 20 ms after the origin gives
  // tick 2 (32 ms), while exactly 32 ms stays there.
  const auto ticks = since.count() / period_.count() + (since.count() % period_.count() != 0);
  return origin_ + period_ * ticks;
}

BurstClock::TimePoint BurstClock::TickAtOrBefore(TimePoint t) const {
  // Division truncates toward zero, so without this test a time just before the origin would yield
  // the origin, which is later than t.
  if (t < origin_) return TimePoint::min();
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin_);
  return origin_ + period_ * (since.count() / period_.count());
}

std::optional<ExchangeTimes> ExchangeTimer::RequestArrived(std::int64_t ns) {
  if (!answer_end_ns_) return std::nullopt;
  const ExchangeTimes times{*answer_end_ns_, ns};
  // Closes the exchange, so further bytes of the same request return nullopt until AnswerEnded is
  // called again.
  answer_end_ns_.reset();
  return times;
}

}  // namespace tq8031sim
