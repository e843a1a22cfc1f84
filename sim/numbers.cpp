#include "numbers.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace tq8031sim {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::uint64_t> ParseDecimal(std::string_view text, std::uint64_t max) {
  // from_chars accepts no sign for unsigned types, but check the first character anyway so
  // that the rule does not depend on that detail.
  if (text.empty() || !IsDigit(text.front())) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || ptr != end || value > max) return std::nullopt;
  return value;
}

std::optional<double> ParseProbability(std::string_view text) {
  if (text.empty() || !(IsDigit(text.front()) || text.front() == '.')) return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // The negated comparison also turns away NaN.
  if (ec != std::errc() || ptr != end || !(value >= 0.0 && value <= 1.0)) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> ParseMillisecondsAsNs(std::string_view text, std::uint64_t max_ms) {
  constexpr std::size_t kMostFractionDigits = 6;  // down to the nanosecond
  const std::size_t point = text.find('.');
  // Held below 2^64 ns, so that neither the product nor the sum below can wrap.
  const std::uint64_t limit_ms = std::min<std::uint64_t>(max_ms, UINT64_MAX / 1'000'000u - 1);
  const auto whole = ParseDecimal(text.substr(0, point), limit_ms);
  if (!whole) return std::nullopt;
  std::uint64_t ns = *whole * 1'000'000u;
  if (point == std::string_view::npos) return ns;
  const std::string_view fraction = text.substr(point + 1);
  if (fraction.empty() || fraction.size() > kMostFractionDigits) return std::nullopt;
  std::uint64_t scale = 100'000;
  for (char c : fraction) {
    if (!IsDigit(c)) return std::nullopt;
    ns += static_cast<std::uint64_t>(c - '0') * scale;
    scale /= 10;
  }
  if (ns > limit_ms * 1'000'000u) return std::nullopt;
  return ns;
}

}  // namespace tq8031sim
