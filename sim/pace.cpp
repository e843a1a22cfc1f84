#include "pace.h"

#include <limits>

namespace tq8031sim {

std::chrono::nanoseconds CharacterTimes(const Pace& pace, std::uint64_t count) {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  if (!IsUsable(pace)) return std::chrono::nanoseconds(0);
  // count * k / baud without a 128-bit product (32-bit ARM has none): split count
  // into whole and partial multiples of the baud rate; r * k < baud * k fits. A
  // time past what the clock can hold (some 292 years) is held at its largest value.
  const std::uint64_t k = static_cast<std::uint64_t>(pace.bits_per_char) * 1'000'000'000u;
  const std::uint64_t baud = static_cast<std::uint64_t>(pace.baud);
  if (baud > kMax / k) {  // no line is that fast; keep the arithmetic defined anyway
    const long double ns = static_cast<long double>(count) * k / baud;
    return std::chrono::nanoseconds(ns >= static_cast<long double>(kMax) ? static_cast<Rep>(kMax)
                                                                         : static_cast<Rep>(ns));
  }
  const std::uint64_t q = count / baud, r = count % baud;
  if (q > kMax / k) return std::chrono::nanoseconds(std::numeric_limits<Rep>::max());
  const std::uint64_t whole = q * k, part = r * k / baud;
  if (whole > kMax - part) return std::chrono::nanoseconds(std::numeric_limits<Rep>::max());
  return std::chrono::nanoseconds(static_cast<Rep>(whole + part));
}

}  // namespace tq8031sim
