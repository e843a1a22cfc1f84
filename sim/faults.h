// Fault injection: which faults exist, when each one fires (never, always, at a rate,
// at the N-th occasion or every N-th), and counts of what was injected.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tq8031sim {

enum class Fault : std::size_t {
  kBadChecksum,   // data reply with a wrong checksum byte
  kBadHandshake,  // handshake with one wrong byte: NAK for ACK, next address, ACK for SYN in turn
  kSilent,        // no answer to a poll or request, which is then ignored (nothing stored)
  kChunk,         // answer split into chunks of at most chunk_size bytes
  kDelay,         // pause of delay_ms before the answer
  kGarbage,       // noise bytes sent before the answer
  kFlipEtx,       // data reply with the ETX-before-EOT setting reversed
  kWrongAddress,  // data reply framed for the next address character
  kFlood,         // endless-looking noise without EOT instead of a data reply
  kShortReply,    // data reply one register short of the count asked, checksum right
  kNulChar,       // data reply with a NUL for the low digit of its first data (or checksum) pair
};

inline constexpr std::size_t kFaultCount = 11;
inline constexpr std::array<Fault, kFaultCount> kAllFaults{
    Fault::kBadChecksum, Fault::kBadHandshake, Fault::kSilent,  Fault::kChunk,
    Fault::kDelay,       Fault::kGarbage,      Fault::kFlipEtx, Fault::kWrongAddress,
    Fault::kFlood,       Fault::kShortReply,   Fault::kNulChar};

/// Name of a fault as used on the command line, e.g. "bad-checksum".
std::string_view FaultName(Fault fault);

/// When a fault fires among its occasions (the events it can apply to).
struct Trigger {
  enum class Kind { kNever, kAlways, kRate, kNth, kEvery };

  Kind kind = Kind::kNever;
  double rate = 0.0;       // kRate: probability per occasion, 0..1
  std::uint64_t step = 0;  // kNth: the one occasion (1-based); kEvery: the period

  static Trigger Never() { return {}; }
  static Trigger Always() { return {Kind::kAlways, 0.0, 0}; }
  static Trigger Rate(double probability) { return {Kind::kRate, probability, 0}; }
  static Trigger Nth(std::uint64_t n) { return {Kind::kNth, 0.0, n}; }
  static Trigger Every(std::uint64_t n) { return {Kind::kEvery, 0.0, n}; }
};

/// Parses "never", "always", "rate:P" (0 <= P <= 1), "nth:N" or "every:N" (N >= 1).
std::optional<Trigger> ParseTrigger(std::string_view text);

/// Text form of a trigger, the same syntax ParseTrigger reads.
std::string TriggerText(const Trigger& trigger);

/// Fault triggers and the parameters of the faults that need one.
struct FaultSettings {
  std::array<Trigger, kFaultCount> triggers{};
  std::size_t chunk_size = 1;      // kChunk: most bytes per chunk (at least 1)
  std::uint32_t chunk_gap_ms = 2;  // kChunk: pause between two chunks
  std::uint32_t delay_ms = 0;      // kDelay: pause before the answer
  std::size_t flood_size = 5000;   // kFlood: noise bytes sent, more than a master's 4096
  std::uint64_t seed = 1;          // seed of the random streams of rate triggers and noise

  Trigger& operator[](Fault fault) { return triggers[static_cast<std::size_t>(fault)]; }
  const Trigger& operator[](Fault fault) const { return triggers[static_cast<std::size_t>(fault)]; }
  /// True if any trigger can fire.
  bool AnyEnabled() const;
};

/// Small deterministic generator (splitmix64), the same on every platform.
class SplitMixRandom {
 public:
  explicit SplitMixRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();
  /// Uniform in [0, 1).
  double NextUnit();

 private:
  std::uint64_t state_;
};

/// Decides per occasion whether each fault fires and counts occasions and injections.
/// Every fault draws from its own random stream, so enabling one fault does not change
/// when another fires.
class FaultInjector {
 public:
  explicit FaultInjector(const FaultSettings& settings);

  /// Counts an occasion of `fault`; true if the fault is injected this time (and counted).
  bool Fires(Fault fault);

  std::uint64_t Injected(Fault fault) const { return state(fault).injected; }
  std::uint64_t Occasions(Fault fault) const { return state(fault).occasions; }
  const FaultSettings& settings() const { return settings_; }

  /// Random number from a stream of its own, for the content of injected noise.
  std::uint64_t NoiseRandom() { return noise_.Next(); }

 private:
  struct State {
    std::uint64_t occasions = 0;
    std::uint64_t injected = 0;
    SplitMixRandom random{0};
  };
  const State& state(Fault fault) const { return states_[static_cast<std::size_t>(fault)]; }
  bool Decide(const Trigger& trigger, State& state);

  FaultSettings settings_;
  std::array<State, kFaultCount> states_;
  SplitMixRandom noise_;
};

}  // namespace tq8031sim
