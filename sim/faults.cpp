/*
 * Turns trigger text into Trigger values and back, and decides, occasion by occasion, whether a
 * fault is injected. FaultInjector holds a copy of the settings plus, per fault, two counters and
 * a random stream. Fires raises the occasion counter, lets Decide compare it or a fresh random
 * number with the trigger, and counts a hit. Results therefore depend on the seed and on how often
 * Fires was called for that fault before.
 */
#include "faults.h"

#include <cstdio>

#include "numbers.h"

namespace tq8031sim {
namespace {

constexpr std::uint64_t kMaxStep = std::uint64_t{1} << 62;

// Zero is refused because occasions are counted from 1: "nth:0" could never match and "every:0"
// has no period.
std::optional<std::uint64_t> ParseStep(std::string_view text) {
  const auto n = ParseDecimal(text, kMaxStep);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string_view FaultName(Fault fault) {
  switch (fault) {
    case Fault::kBadChecksum:
      return "bad-checksum";
    case Fault::kBadHandshake:
      return "bad-handshake";
    case Fault::kSilent:
      return "silent";
    case Fault::kChunk:
      return "chunk";
    case Fault::kDelay:
      return "delay";
    case Fault::kGarbage:
      return "garbage";
    case Fault::kFlipEtx:
      return "flip-etx";
    case Fault::kWrongAddress:
      return "wrong-address";
    case Fault::kFlood:
      return "flood";
    case Fault::kShortReply:
      return "short-reply";
    case Fault::kNulChar:
      return "nul-char";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new fault has no name here.
  return "unknown";
}

std::optional<Trigger> ParseTrigger(std::string_view text) {
  if (text == "never") return Trigger::Never();
  if (text == "always") return Trigger::Always();
  if (StartsWith(text, "rate:")) {
    const auto p = ParseProbability(text.substr(5));
    if (!p) return std::nullopt;
    return Trigger::Rate(*p);
  }
  if (StartsWith(text, "nth:")) {
    const auto n = ParseStep(text.substr(4));
    if (!n) return std::nullopt;
    return Trigger::Nth(*n);
  }
  if (StartsWith(text, "every:")) {
    const auto n = ParseStep(text.substr(6));
    if (!n) return std::nullopt;
    return Trigger::Every(*n);
  }
  return std::nullopt;
}

std::string TriggerText(const Trigger& trigger) {
  switch (trigger.kind) {
    case Trigger::Kind::kNever:
      return "never";
    case Trigger::Kind::kAlways:
      return "always";
    case Trigger::Kind::kRate: {
      char text[32];
      // %g keeps six significant digits, so a rate of 0.1234567 is written as rate:0.123457.
      std::snprintf(text, sizeof text, "rate:%g", trigger.rate);
      return text;
    }
    case Trigger::Kind::kNth:
      return "nth:" + std::to_string(trigger.step);
    case Trigger::Kind::kEvery:
      return "every:" + std::to_string(trigger.step);
  }
  return "never";
}

bool FaultSettings::AnyEnabled() const {
  for (const Trigger& trigger : triggers) {
    // Looks at the kind alone, so a rate trigger counts as enabled even when its rate is 0.
    if (trigger.kind != Trigger::Kind::kNever) return true;
  }
  return false;
}

// The state steps by an odd constant, with intended wrap-around, so it takes all 2^64 values
// before it repeats; the shifts and multiplications scramble only the copy in z.
std::uint64_t SplitMixRandom::Next() {
  state_ += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

double SplitMixRandom::NextUnit() {
  // The top 53 bits fill a double's mantissa exactly.
  return static_cast<double>(Next() >> 11) * 0x1.0p-53;
}

FaultInjector::FaultInjector(const FaultSettings& settings)
    : settings_(settings), noise_(settings.seed ^ 0xA5A5A5A5A5A5A5A5ULL) {
  for (std::size_t i = 0; i < kFaultCount; ++i) {
    // Distinct, well-mixed seeds for each fault's stream.
    SplitMixRandom seeder(settings.seed + 0x100 * (i + 1));
    // Replaces the placeholder seed 0 from State; the seeders of neighbouring faults start 0x100
    // apart.
    states_[i].random = SplitMixRandom(seeder.Next());
  }
}

bool FaultInjector::Fires(Fault fault) {
  State& s = states_[static_cast<std::size_t>(fault)];
  // Counted before Decide runs, so the first call sees occasion 1, and counted even when the
  // trigger is never.
  ++s.occasions;
  const bool fires = Decide(settings_[fault], s);
  if (fires) ++s.injected;
  return fires;
}

bool FaultInjector::Decide(const Trigger& trigger, State& s) {
  switch (trigger.kind) {
    case Trigger::Kind::kNever:
      return false;
    case Trigger::Kind::kAlways:
      return true;
    case Trigger::Kind::kRate:
      // The draw is below 1, so rate 1 fires each time and rate 0 not at all. Only this kind
      // advances the fault's stream.
      return s.random.NextUnit() < trigger.rate;
    case Trigger::Kind::kNth:
      return s.occasions == trigger.step;
    case Trigger::Kind::kEvery:
      // Step 3 fires on occasions 3, 6, 9. The zero test comes first because Trigger::Every
      // accepts 0, which would otherwise divide by zero.
      return trigger.step != 0 && s.occasions % trigger.step == 0;
  }
  return false;
}

}  // namespace tq8031sim
