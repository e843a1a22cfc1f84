#include "numbers.h"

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

}  // namespace tq8031sim
