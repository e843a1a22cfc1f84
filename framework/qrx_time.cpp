/*
 * Packs a calendar date and time of day into seven bytes, dropping fractions of a second.
 */
#include "qrx_time.h"

#include <boost/date_time/posix_time/posix_time.hpp>

ttime_t get_ttime(boost::posix_time::ptime t) {
  ttime_t bytes{};
  if (t.is_special()) return bytes;
  const auto date = t.date();
  const auto time = t.time_of_day();
  const unsigned int year = static_cast<unsigned int>(date.year());
  // The year is split low byte first: 2024 is 0x07E8, so bytes[0] holds 0xE8 and bytes[1] holds
  // 0x07.
  bytes[0] = static_cast<unsigned char>(year & 0xFFu);
  bytes[1] = static_cast<unsigned char>(year >> 8);
  bytes[2] = static_cast<unsigned char>(date.month().as_number());
  bytes[3] = static_cast<unsigned char>(date.day().as_number());
  bytes[4] = static_cast<unsigned char>(time.hours());
  bytes[5] = static_cast<unsigned char>(time.minutes());
  bytes[6] = static_cast<unsigned char>(time.seconds());
  return bytes;
}
