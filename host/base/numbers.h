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
/// A size: a whole number of bytes, or of KiB, MiB or GiB with the suffix K, M or G.
bool ParseSize(const std::string& text, std::uint64_t& bytes);

/// A count with its noun in the number it takes: "1 round", "0 rounds", "2 rounds".
std::string Counted(std::uint64_t n, const char* one, const char* many);

/// The longest interval and timeout of polling, on the command line and in the site file.
constexpr double kMaxPollSeconds = 86400.0;
/// The timeout of a device when neither the command line nor the site file gives one.
constexpr double kDefaultTimeoutSeconds = 1.0;

/// The bounds of the history's settings, on the command line and in the site file.
constexpr double kMaxCommitWindowSeconds = 10.0;
constexpr std::uint64_t kMaxKeepDays = 36500;
constexpr std::uint64_t kMinKeepBytes = 1024 * 1024;
