// Reading a decimal integer off the front of a text, the way the C library's atoi does
// (leading blanks, an optional sign, then digits up to the first non-digit), but
// without its undefined behaviour on texts outside the range of int.
#pragma once

#include <climits>
#include <string>

namespace qrx {

namespace detail {

inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

/// Skips leading blanks and a sign; returns the position of the first digit (or of
/// the first character that ends the number) and whether the sign was minus.
inline std::string::size_type SkipToDigits(const std::string& text, bool& negative) {
  std::string::size_type i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  return i;
}

}  // namespace detail

/// The leading integer of `text`, clamped to [INT_MIN, INT_MAX]; 0 when there are no digits.
inline int LeadingIntSaturating(const std::string& text) {
  bool negative = false;
  std::string::size_type i = detail::SkipToDigits(text, negative);
  // Accumulate towards the sign so that INT_MIN, whose magnitude exceeds INT_MAX, fits.
  int value = 0;
  for (; i < text.size() && detail::IsDigit(text[i]); ++i) {
    const int digit = text[i] - '0';
    if (negative) {
      if (value < (INT_MIN + digit) / 10) return INT_MIN;
      value = value * 10 - digit;
    } else {
      if (value > (INT_MAX - digit) / 10) return INT_MAX;
      value = value * 10 + digit;
    }
  }
  return value;
}

/// The leading integer of `text` taken modulo 256 exactly, whatever its magnitude
/// ("300" gives 44, "-1" gives 255); 0 when there are no digits.
inline unsigned char LeadingIntLowByte(const std::string& text) {
  bool negative = false;
  std::string::size_type i = detail::SkipToDigits(text, negative);
  unsigned int low = 0;  // the magnitude modulo 256
  for (; i < text.size() && detail::IsDigit(text[i]); ++i) {
    low = (low * 10u + static_cast<unsigned int>(text[i] - '0')) & 0xFFu;
  }
  if (negative) low = (0x100u - low) & 0xFFu;
  return static_cast<unsigned char>(low);
}

}  // namespace qrx
