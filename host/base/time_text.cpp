#include "time_text.h"

#include <cctype>
#include <climits>
#include <ctime>

#include "log.h"

namespace {

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar (H. Hinnant's
// days_from_civil); the years are 0 to 9999, so nothing overflows.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads exactly `count` digits at `at`, moving it on.
bool Digits(std::string_view text, size_t& at, size_t count, int& value) {
  if (text.size() - at < count) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += count;
  return true;
}

bool Literal(std::string_view text, size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

struct Date {
  int year = 0, month = 0, day = 0;
};

bool ReadDate(std::string_view text, size_t& at, Date& date) {
  return Digits(text, at, 4, date.year) && Literal(text, at, '-') &&
         Digits(text, at, 2, date.month) && Literal(text, at, '-') &&
         Digits(text, at, 2, date.day) && date.month >= 1 && date.month <= 12 && date.day >= 1 &&
         date.day <= DaysInMonth(date.year, date.month);
}

// "-90s", "-30m", "-1h", "-7d": whole units before now.
bool ReadAgo(std::string_view text, int64_t now, int64_t& seconds) {
  if (text.size() < 3 || text[0] != '-') return false;
  int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return false;
  }
  int64_t count = 0;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    if (count > (INT64_MAX - (c - '0')) / 10) return false;
    count = count * 10 + (c - '0');
  }
  if (count > INT64_MAX / unit) return false;
  const int64_t back = count * unit;
  if (now < INT64_MIN + back) return false;
  seconds = now - back;
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)", T or a space between (RFC 3339 5.6).
bool ReadInstant(std::string_view text, int64_t& seconds) {
  size_t at = 0;
  Date date;
  int hour = 0, minute = 0, second = 0;
  if (!ReadDate(text, at, date) || at >= text.size()) return false;
  const char separator = text[at++];
  if (separator != 'T' && separator != 't' && separator != ' ') return false;
  if (!Digits(text, at, 2, hour) || !Literal(text, at, ':') || !Digits(text, at, 2, minute) ||
      !Literal(text, at, ':') || !Digits(text, at, 2, second) || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  if (Literal(text, at, '.')) {
    const size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == first) return false;
  }
  int64_t offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!Digits(text, at, 2, oh) || !Literal(text, at, ':') || !Digits(text, at, 2, om) ||
        oh > 23 || om > 59) {
      return false;
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return false;
  }
  if (at != text.size()) return false;
  seconds = DaysFromCivil(date.year, date.month, date.day) * 86400 + hour * 3600 + minute * 60 +
            second - offset;
  return true;
}

}  // namespace

std::optional<std::int64_t> MachineLocalMidnight(int year, int month, int day) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_isdst = -1;
  const std::time_t t = std::mktime(&local);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

bool ParseHistoryTime(std::string_view text, std::int64_t now, const LocalMidnight& midnight,
                      std::int64_t& seconds, std::string& error) {
  if (ReadAgo(text, now, seconds) || ReadInstant(text, seconds)) return true;
  size_t at = 0;
  Date date;
  if (ReadDate(text, at, date) && at == text.size()) {
    if (const std::optional<std::int64_t> start = midnight(date.year, date.month, date.day)) {
      seconds = *start;
      return true;
    }
  }
  error = "'" + EscapeText(text) +
          "' is not a time: give RFC 3339 with an offset or Z (2026-12-18T13:45:00+01:00),"
          " a date (2026-12-18) or a time before now (-90s, -30m, -1h, -7d)";
  return false;
}
