// The host's 7-byte time value stamped into records.
#pragma once

#include <array>
#include <boost/date_time/posix_time/posix_time_types.hpp>

/// Bytes: year low byte, year high byte, month (1-12), day (1-31), hour, minute, second.
/// A ptime that is not a date (not_a_date_time, infinities) gives seven zero bytes.
using ttime_t = std::array<unsigned char, 7>;

ttime_t get_ttime(boost::posix_time::ptime t);
