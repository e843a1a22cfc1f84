/*
 * Parses texts into numbers through the C library, accepting a result only when the whole text was
 * consumed and the value is in range. The output argument is written on success alone, so a
 * caller's default survives a refusal. errno is cleared before each conversion because the library
 * sets it on overflow but does not reset it.
 */
#include "numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {
// The strto functions skip leading white space, so " 5" would otherwise be accepted.
bool StartsLikeANumber(const std::string& text) {
  return !text.empty() && text.find_first_of(" \t\n\v\f\r") == std::string::npos;
}
// Digits with at most one decimal point: no sign, exponent, hexadecimal or "inf".
bool IsPlainDecimal(const std::string& text) {
  bool digit = false, point = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // "5." and ".5" pass; a lone "." has no digit and fails.
  return digit;
}
// The number took the whole text: an embedded NUL ends the C string early, not the text.
bool ReadToTheEnd(const std::string& text, const char* end) {
  return end != text.c_str() && end == text.c_str() + text.size();
}
}  // namespace

bool ParseUnsigned(const std::string& text, std::uint64_t max, std::uint64_t& value) {
  // strtoull takes "-1" and wraps it to the largest value, so a sign is refused beforehand.
  if (!StartsLikeANumber(text) || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || !ReadToTheEnd(text, end) || parsed > max) return false;
  value = parsed;
  return true;
}

bool ParseInt(const std::string& text, long long min, long long max, long long& value) {
  if (!StartsLikeANumber(text)) return false;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || !ReadToTheEnd(text, end) || parsed < min || parsed > max) {
    return false;
  }
  value = parsed;
  return true;
}

bool ParseSeconds(const std::string& text, double max, double& seconds) {
  if (!IsPlainDecimal(text)) return false;
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (errno != 0 || !ReadToTheEnd(text, end) || !std::isfinite(parsed) || parsed < 0 ||
      parsed > max) {
    return false;
  }
  seconds = parsed;
  return true;
}

bool ParseSize(const std::string& text, std::uint64_t& bytes) {
  std::uint64_t unit = 1;
  std::string digits = text;
  if (!digits.empty()) {
    const char last = digits.back();
    if (last == 'K' || last == 'M' || last == 'G') {
      unit = last == 'K' ? 1024u : last == 'M' ? 1024u * 1024u : 1024u * 1024u * 1024u;
      // A lone "K" leaves an empty text, which ParseUnsigned refuses.
      digits.pop_back();
    }
  }
  std::uint64_t value = 0;
  // Dividing the limit by the unit beforehand keeps the product from overflowing. "2K" reads 2 and
  // gives 2048.
  if (!ParseUnsigned(digits, UINT64_MAX / unit, value)) return false;
  bytes = value * unit;
  return true;
}

std::string Counted(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}
