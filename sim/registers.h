// Register store of one simulated device: areas 5, 6, 11, 12 and 16 with 256
// one-byte registers each, plus the seeded fill pattern.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol.h"

namespace tq8031sim {

/// Areas a device has, in ascending order.
inline constexpr std::array<std::uint8_t, 5> kAreas{5, 6, 11, 12, 16};
inline constexpr std::size_t kRegistersPerArea = 256;

/// True if `area` is one of kAreas.
bool IsKnownArea(unsigned area);

/// Seeded fill value of a register: the low byte of the splitmix64 output for the 64-bit
/// state x = seed << 24 | bus_address << 16 | area << 8 | reg, that is of
/// z = x + 0x9E3779B97F4A7C15; z = (z ^ z >> 30) * 0xBF58476D1CE4E5B9;
/// z = (z ^ z >> 27) * 0x94D049BB133111EB; z ^ z >> 31 (all modulo 2^64).
std::uint8_t PatternValue(std::uint32_t seed, std::uint8_t bus_address, std::uint8_t area,
                          std::uint8_t reg);

/// The registers of one device; every register of a known area exists, others do not.
class RegisterStore {
 public:
  using Area = std::array<std::uint8_t, kRegistersPerArea>;

  /// All registers zero.
  RegisterStore() = default;

  /// Every register set to PatternValue(seed, bus_address, area, reg).
  static RegisterStore FromPattern(std::uint32_t seed, std::uint8_t bus_address);

  /// Value of a register, or nullopt if the area is unknown or reg > 255.
  std::optional<std::uint8_t> Get(unsigned area, unsigned reg) const;

  /// Stores a value; false (and no change) if the area is unknown or reg > 255.
  bool Set(unsigned area, unsigned reg, std::uint8_t value);

  /// The `count` registers from `start`; nullopt if the area is unknown, count is zero
  /// or the range goes past register 255.
  std::optional<Bytes> ReadRange(unsigned area, unsigned start, unsigned count) const;

  /// The whole area, or nullptr if the area is unknown.
  const Area* FindArea(unsigned area) const;

  bool operator==(const RegisterStore& other) const { return areas_ == other.areas_; }
  bool operator!=(const RegisterStore& other) const { return !(*this == other); }

 private:
  Area* MutableArea(unsigned area);

  std::array<Area, kAreas.size()> areas_{};
};

}  // namespace tq8031sim
