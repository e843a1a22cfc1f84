// Strict reading of numbers from command-line texts: the whole text, in range.
#pragma once

#include <cstdint>
#include <string>

/// A decimal integer from 0 to `max`, nothing else in the text.
bool ParseUnsigned(const std::string& text, std::uint64_t max, std::uint64_t& value);
/// A decimal integer from `min` to `max` (a sign is allowed), nothing else in the text.
bool ParseInt(const std::string& text, long long min, long long max, long long& value);
/// A decimal number of seconds from 0 to `max`: digits and at most one point.
bool ParseSeconds(const std::string& text, double max, double& seconds);
