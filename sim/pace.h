// Character timing of a paced line: how long a number of characters take at the line's
// bits per character and baud rate.
#pragma once

#include <chrono>
#include <cstdint>

namespace tq8031sim {

/// Character time of a line: bits_per_char bits at `baud` bits per second.
struct Pace {
  unsigned bits_per_char = 10;
  unsigned baud = 9600;
};

/// True when the pace describes a real line (neither field zero).
inline bool IsUsable(const Pace& pace) { return pace.bits_per_char != 0 && pace.baud != 0; }

/// Time `count` characters take on the line, rounded down to the nanosecond. Computed
/// from the count each time, so that deadlines taken from it carry no accumulated error.
/// A usable pace is required.
std::chrono::nanoseconds CharacterTimes(const Pace& pace, std::uint64_t count);

}  // namespace tq8031sim
