/*
 * Turns colon-separated drift texts into checked rules and works out the value a rule has at a
 * given elapsed time. ParseDrift settles the area and registers first, because the width they give
 * sets the limits for the numbers that follow. Ramps and sines are computed afresh from the time
 * alone, while a walk carries its position and moves on second by second. Drifter keeps the rules
 * of one device, and its Apply writes their current values into the registers.
 */
#include "drift.h"

#include <cmath>
#include <set>

#include "numbers.h"

namespace tq8031sim {
namespace {

constexpr unsigned kMaxWidth = 4;
constexpr std::uint64_t kMaxStep = 1000000;
constexpr std::uint64_t kMaxPeriodS = 1000000;
constexpr double kPi = 3.14159265358979323846;

std::uint64_t WidthMax(unsigned width) { return (std::uint64_t{1} << (8 * width)) - 1; }

// Empty parts are kept, so "5:1:" gives three parts and an empty text gives one. The parts are
// views into `text` and must not outlive it.
std::vector<std::string_view> SplitColons(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t colon = text.find(':');
    parts.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return parts;
    text.remove_prefix(colon + 1);
  }
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

bool SetNumber(std::string_view text, std::uint64_t min, std::uint64_t max, const char* what,
               std::uint64_t& out, std::string& error) {
  const auto n = ParseDecimal(text, max);
  if (!n || *n < min) {
    error = std::string(what) + " " + Quoted(text) + " is not a whole number " +
            std::to_string(min) + ".." + std::to_string(max);
    return false;
  }
  out = *n;
  return true;
}

// REGISTER or FIRST-LAST, at most kMaxWidth registers within the area.
bool SetRegisters(std::string_view text, DriftRule& rule, std::string& error) {
  const std::size_t dash = text.find('-');
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (!SetNumber(text.substr(0, dash), 0, 255, "register", first, error)) return false;
  last = first;
  if (dash != std::string_view::npos &&
      !SetNumber(text.substr(dash + 1), 0, 255, "register", last, error)) {
    return false;
  }
  // The order is tested first because the subtraction is unsigned. 3-6 passes with a difference of
  // 3, width 4; 3-7 fails.
  if (last < first || last - first >= kMaxWidth) {
    error = "registers " + Quoted(text) + " are not FIRST-LAST with 1 to 4 registers";
    return false;
  }
  rule.first = static_cast<std::uint8_t>(first);
  rule.width = static_cast<unsigned>(last - first + 1);
  return true;
}

// Needs rule.width already set and at least six parts, which SetRamp and SetWalk check before
// calling. Equal min and max are accepted and give a constant value.
bool SetRange(const std::vector<std::string_view>& parts, DriftRule& rule, std::string& error) {
  const std::uint64_t top = WidthMax(rule.width);
  if (!SetNumber(parts[3], 0, kMaxStep, "step", rule.step, error) ||
      !SetNumber(parts[4], 0, top, "min", rule.min, error) ||
      !SetNumber(parts[5], 0, top, "max", rule.max, error)) {
    return false;
  }
  if (rule.max < rule.min) {
    error = "max " + std::to_string(rule.max) + " is below min " + std::to_string(rule.min);
    return false;
  }
  return true;
}

bool SetRamp(const std::vector<std::string_view>& parts, DriftRule& rule, std::string& error) {
  if (parts.size() != 6 && parts.size() != 7) {
    error = "a ramp is AREA:REGISTER:ramp:STEP:MIN:MAX[:wrap|:bounce]";
    return false;
  }
  if (!SetRange(parts, rule, error)) return false;
  if (parts.size() == 7) {
    if (parts[6] != "wrap" && parts[6] != "bounce") {
      error = Quoted(parts[6]) + " is neither wrap nor bounce";
      return false;
    }
    rule.bounce = parts[6] == "bounce";
  }
  return true;
}

bool SetWalk(const std::vector<std::string_view>& parts, DriftRule& rule, std::string& error) {
  if (parts.size() != 6) {
    error = "a walk is AREA:REGISTER:walk:STEP:MIN:MAX";
    return false;
  }
  return SetRange(parts, rule, error);
}

bool SetSine(const std::vector<std::string_view>& parts, DriftRule& rule, std::string& error) {
  if (parts.size() != 6) {
    error = "a sine is AREA:REGISTER:sine:PERIOD:AMPLITUDE:CENTRE";
    return false;
  }
  const std::uint64_t top = WidthMax(rule.width);
  // The period starts at 1 because SineValue divides by it.
  if (!SetNumber(parts[3], 1, kMaxPeriodS, "period", rule.period_s, error) ||
      !SetNumber(parts[4], 0, top, "amplitude", rule.amplitude, error) ||
      !SetNumber(parts[5], 0, top, "centre", rule.centre, error)) {
    return false;
  }
  // Compared without adding, so that no sum can wrap before the check.
  if (rule.amplitude > rule.centre || rule.amplitude > top - rule.centre) {
    error = "centre " + std::to_string(rule.centre) + " +- amplitude " +
            std::to_string(rule.amplitude) + " leaves 0.." + std::to_string(top);
    return false;
  }
  return true;
}

// Width 2 from register 10 with value 0x1234 puts 0x12 in register 10 (shift 8) and 0x34 in
// register 11 (shift 0).
void StoreValue(RegisterStore& registers, const DriftRule& rule, std::uint64_t value) {
  for (unsigned i = 0; i < rule.width; ++i) {
    const unsigned shift = 8 * (rule.width - 1 - i);
    registers.Set(rule.area, rule.first + i, static_cast<std::uint8_t>((value >> shift) & 0xFF));
  }
}

}  // namespace

std::optional<DriftRule> ParseDrift(std::string_view text, std::string& error) {
  const std::vector<std::string_view> parts = SplitColons(text);
  DriftRule rule;
  rule.text = std::string(text);
  if (parts.size() < 3) {
    error = Quoted(text) + " is not AREA:REGISTER:KIND:ARGS";
    return std::nullopt;
  }
  std::uint64_t area = 0;
  if (!SetNumber(parts[0], 0, 255, "area", area, error)) return std::nullopt;
  if (!IsKnownArea(static_cast<unsigned>(area))) {
    error = "area " + Quoted(parts[0]) + " is not one of 5, 6, 11, 12, 16";
    return std::nullopt;
  }
  rule.area = static_cast<std::uint8_t>(area);
  if (!SetRegisters(parts[1], rule, error)) return std::nullopt;
  bool ok = false;
  if (parts[2] == "ramp") {
    rule.kind = DriftKind::kRamp;
    ok = SetRamp(parts, rule, error);
  } else if (parts[2] == "walk") {
    rule.kind = DriftKind::kWalk;
    ok = SetWalk(parts, rule, error);
  } else if (parts[2] == "sine") {
    rule.kind = DriftKind::kSine;
    ok = SetSine(parts, rule, error);
  } else {
    error = Quoted(parts[2]) + " is not a kind of drift (ramp, walk, sine)";
  }
  if (!ok) return std::nullopt;
  return rule;
}

// Collects area and register pairs and stops at the first that is already there. 5:10-11 and 5:11
// clash, while register 11 of two different areas does not.
std::string OverlapError(const std::vector<DriftRule>& drifts) {
  std::set<std::pair<unsigned, unsigned>> taken;
  for (const DriftRule& rule : drifts) {
    for (unsigned i = 0; i < rule.width; ++i) {
      if (!taken.insert({rule.area, rule.first + i}).second) {
        return "register " + std::to_string(rule.area) + ":" + std::to_string(rule.first + i) +
               " is driven by two drifts (" + Quoted(rule.text) + " and another)";
      }
    }
  }
  return "";
}

// With min 10, max 13 and step 1, wrapping has a cycle of 4 and gives 10, 11, 12, 13, 10; bouncing
// has a cycle of 6 and gives 10, 11, 12, 13, 12, 11, 10, so neither end is held twice.
std::uint64_t RampValue(const DriftRule& ramp, std::uint64_t elapsed_ms) {
  const std::uint64_t span = ramp.max - ramp.min;
  // A bouncing ramp with span 0 would have a cycle of 0, and the remainders below would divide by
  // zero.
  if (span == 0 || ramp.step == 0) return ramp.min;
  // Steps repeat every `cycle` steps, and in cycle * 1 s the ramp makes exactly `step`
  // cycles: reducing the time by that keeps step * t far below 2^64 (cycle <= 2^33,
  // step <= 10^6).
  const std::uint64_t cycle = ramp.bounce ? 2 * span : span + 1;
  const std::uint64_t t = elapsed_ms % (cycle * 1000);
  // Multiplying before dividing keeps moves within a second: step 3 at 500 ms gives 1500 / 1000 =
  // 1.
  const std::uint64_t position = (ramp.step * t / 1000) % cycle;
  if (!ramp.bounce || position <= span) return ramp.min + position;
  return ramp.max - (position - span);
}

// With period 4 s, amplitude 10 and centre 100 the value is 110 after 1 s and 90 after 3 s.
// Reducing the time to one period in whole milliseconds keeps the phase precise after a long run.
std::uint64_t SineValue(const DriftRule& sine, std::uint64_t elapsed_ms) {
  const std::uint64_t period_ms = sine.period_s * 1000;
  const double phase = static_cast<double>(elapsed_ms % period_ms) / static_cast<double>(period_ms);
  const double offset = std::round(static_cast<double>(sine.amplitude) * std::sin(2 * kPi * phase));
  // |offset| <= amplitude <= centre and centre + amplitude fits the width.
  if (offset < 0) return sine.centre - static_cast<std::uint64_t>(-offset);
  return sine.centre + static_cast<std::uint64_t>(offset);
}

// The parts occupy separate bits, so walks on different devices, areas or first registers get
// different keys. They are widened before the shifts so that no high bits are lost.
std::uint64_t WalkKey(std::uint32_t seed, std::uint8_t bus_address, const DriftRule& walk) {
  return (std::uint64_t{seed} << 32) | (std::uint64_t{bus_address} << 16) |
         (std::uint64_t{walk.area} << 8) | std::uint64_t{walk.first};
}

Walk::Walk(const DriftRule& walk, std::uint64_t key)
    : rule_(walk), key_(key), random_(key), value_(walk.min + (walk.max - walk.min) / 2) {}

std::uint64_t Walk::ValueAt(std::uint64_t elapsed_ms) {
  const std::uint64_t second = elapsed_ms / 1000;
  // Moves cannot be undone, so an earlier time rebuilds the walk from its key and replays it from
  // second 0, with the same values as before.
  if (second < second_) *this = Walk(rule_, key_);
  // Step 2 gives 5 choices, draws 0..4 for moves -2..+2; step 0 gives one choice and the value
  // stands still.
  const std::uint64_t choices = 2 * rule_.step + 1;
  // Draws once per elapsed second even when calls skip seconds, so the value at a given time does
  // not depend on when earlier calls came.
  for (; second_ < second; ++second_) {
    const std::uint64_t draw = random_.Next() % choices;
    // value_ + draw - step, held within min..max, in unsigned arithmetic.
    if (draw >= rule_.step) {
      const std::uint64_t up = draw - rule_.step;
      // Compared with the room left below max, so nothing wraps: at 98 with max 100, a move of 5
      // stops at 100.
      value_ = up > rule_.max - value_ ? rule_.max : value_ + up;
    } else {
      const std::uint64_t down = rule_.step - draw;
      value_ = down > value_ - rule_.min ? rule_.min : value_ - down;
    }
  }
  return value_;
}

Drifter::Drifter(std::vector<DriftRule> drifts, std::uint32_t seed, std::uint8_t bus_address) {
  for (DriftRule& rule : drifts) {
    Entry entry{rule, std::nullopt};
    // Apply dereferences `walk` for this kind without a test, so it must be filled here.
    if (rule.kind == DriftKind::kWalk) entry.walk.emplace(rule, WalkKey(seed, bus_address, rule));
    drifts_.push_back(std::move(entry));
  }
}

void Drifter::Apply(RegisterStore& registers, std::chrono::milliseconds elapsed) {
  // A negative time would turn into a huge unsigned one, so it counts as 0.
  const std::uint64_t ms = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  for (Entry& entry : drifts_) {
    std::uint64_t value = 0;
    switch (entry.rule.kind) {
      case DriftKind::kRamp:
        value = RampValue(entry.rule, ms);
        break;
      case DriftKind::kWalk:
        value = entry.walk->ValueAt(ms);
        break;
      case DriftKind::kSine:
        value = SineValue(entry.rule, ms);
        break;
    }
    // Replaces what the registers held, so a value written from the bus to a drifting register
    // lasts until the next Apply.
    StoreValue(registers, entry.rule, value);
  }
}

}  // namespace tq8031sim
