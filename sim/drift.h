// Register values that change over time: a ramp, a seeded random walk or a sine wave
// over one register or a big-endian value of up to four consecutive registers, as a
// function of the time since the simulator started (not of how often it is read).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faults.h"
#include "registers.h"

namespace tq8031sim {

enum class DriftKind { kRamp, kWalk, kSine };

/// One drifting value. Registers first..first+width-1 of `area` hold it, the most
/// significant byte first.
struct DriftRule {
  std::uint8_t area = 5;
  std::uint8_t first = 0;
  unsigned width = 1;  // 1..4 registers
  DriftKind kind = DriftKind::kRamp;
  std::uint64_t step = 0;  // ramp and walk: steps per second (walk: at most)
  std::uint64_t min = 0;   // ramp and walk
  std::uint64_t max = 0;
  bool bounce = false;          // ramp: back and forth instead of wrapping
  std::uint64_t period_s = 1;   // sine
  std::uint64_t amplitude = 0;  // sine
  std::uint64_t centre = 0;     // sine
  std::string text;             // as given, for messages
};

/// Parses AREA:REGISTER[-LAST]:KIND:ARGS, KIND one of
///   ramp:STEP:MIN:MAX[:wrap|:bounce]   walk:STEP:MIN:MAX   sine:PERIOD:AMPLITUDE:CENTRE
/// On a bad text returns nullopt and sets `error` to a message naming the part.
std::optional<DriftRule> ParseDrift(std::string_view text, std::string& error);

/// A message naming a register driven by two drifts of `drifts`; empty when none is.
std::string OverlapError(const std::vector<DriftRule>& drifts);

/// Value of a ramp after `elapsed_ms`: it starts at min and moves floor(step * t / 1 s)
/// steps, wrapping from max to min or turning at either end.
std::uint64_t RampValue(const DriftRule& ramp, std::uint64_t elapsed_ms);

/// Value of a sine after `elapsed_ms`: centre + amplitude * sin(2 pi t / period), rounded
/// to the nearest whole number.
std::uint64_t SineValue(const DriftRule& sine, std::uint64_t elapsed_ms);

/// Key of a walk's random stream: seed << 32 | bus_address << 16 | area << 8 | first.
std::uint64_t WalkKey(std::uint32_t seed, std::uint8_t bus_address, const DriftRule& walk);

/// A random walk, one move per whole second: it starts at min + (max - min) / 2, and at
/// second k moves by r_k mod (2 step + 1) - step, held within min..max, where r_k is the
/// k-th output of splitmix64 started at its key. Reading it at an earlier time than the
/// last starts over; a later time continues from where it was.
class Walk {
 public:
  Walk(const DriftRule& walk, std::uint64_t key);
  std::uint64_t ValueAt(std::uint64_t elapsed_ms);

 private:
  DriftRule rule_;
  std::uint64_t key_;
  SplitMixRandom random_;  // positioned after second_ moves
  std::uint64_t second_ = 0;
  std::uint64_t value_;
};

/// The drifts of one device, applied to its registers at a given time.
class Drifter {
 public:
  Drifter() = default;
  Drifter(std::vector<DriftRule> drifts, std::uint32_t seed, std::uint8_t bus_address);

  /// Stores the value every drift has at `elapsed` in its registers.
  void Apply(RegisterStore& registers, std::chrono::milliseconds elapsed);
  bool Empty() const { return drifts_.empty(); }

 private:
  struct Entry {
    DriftRule rule;
    std::optional<Walk> walk;
  };
  std::vector<Entry> drifts_;
};

}  // namespace tq8031sim
