// Strict parsing of numbers from outside text (command line, file keys).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tq8031sim {

/// Unsigned decimal made only of digits (no sign, space or suffix) and not above `max`.
std::optional<std::uint64_t> ParseDecimal(std::string_view text, std::uint64_t max);

/// Probability written as a decimal number (e.g. "0.25", "1", "5e-2") in [0, 1].
std::optional<double> ParseProbability(std::string_view text);

/// Milliseconds written as digits with an optional fraction of up to six digits (e.g. "3",
/// "0.5", "12.25"), not above `max_ms`; the result in nanoseconds.
std::optional<std::uint64_t> ParseMillisecondsAsNs(std::string_view text, std::uint64_t max_ms);

}  // namespace tq8031sim
