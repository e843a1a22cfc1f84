/*
 * Stores a device's registers as one array per area and serves reads and writes by area number.
 * AreaIndex turns that number into a position in kAreas, and the same position selects the array
 * in areas_, so the two must keep the same order. FindArea and MutableArea give nullptr for an
 * unknown area; Get, Set and ReadRange test for that and check the register bounds themselves.
 * FromPattern fills a store through PatternValue, which depends on its arguments alone, so equal
 * seeds and addresses give equal stores.
 */
#include "registers.h"

namespace tq8031sim {
namespace {

// Position of an area in kAreas, or nullopt.
std::optional<std::size_t> AreaIndex(unsigned area) {
  for (std::size_t i = 0; i < kAreas.size(); ++i) {
    if (kAreas[i] == area) return i;
  }
  return std::nullopt;
}

std::uint64_t SplitMix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

}  // namespace

bool IsKnownArea(unsigned area) { return AreaIndex(area).has_value(); }

std::uint8_t PatternValue(std::uint32_t seed, std::uint8_t bus_address, std::uint8_t area,
                          std::uint8_t reg) {
  // The fields fill separate bits, so no two registers share a key: seed 1, bus address 2, area 5,
  // register 3 gives 0x01020503.
  const std::uint64_t key = (std::uint64_t{seed} << 24) | (std::uint64_t{bus_address} << 16) |
                            (std::uint64_t{area} << 8) | std::uint64_t{reg};
  return static_cast<std::uint8_t>(SplitMix64(key) & 0xFF);
}

RegisterStore RegisterStore::FromPattern(std::uint32_t seed, std::uint8_t bus_address) {
  RegisterStore store;
  for (std::size_t i = 0; i < kAreas.size(); ++i) {
    for (std::size_t reg = 0; reg < kRegistersPerArea; ++reg) {
      store.areas_[i][reg] =
          PatternValue(seed, bus_address, kAreas[i], static_cast<std::uint8_t>(reg));
    }
  }
  return store;
}

std::optional<std::uint8_t> RegisterStore::Get(unsigned area, unsigned reg) const {
  const Area* values = FindArea(area);
  if (values == nullptr || reg >= kRegistersPerArea) return std::nullopt;
  return (*values)[reg];
}

bool RegisterStore::Set(unsigned area, unsigned reg, std::uint8_t value) {
  Area* values = MutableArea(area);
  if (values == nullptr || reg >= kRegistersPerArea) return false;
  (*values)[reg] = value;
  return true;
}

std::optional<Bytes> RegisterStore::ReadRange(unsigned area, unsigned start, unsigned count) const {
  const Area* values = FindArea(area);
  // Compared without adding, so that no sum can wrap before the check.
  if (values == nullptr || count == 0 || start >= kRegistersPerArea ||
      count > kRegistersPerArea - start) {
    return std::nullopt;
  }
  // From start 250 at most 6 registers fit: 250 + 6 reaches end() exactly.
  return Bytes(values->begin() + start, values->begin() + start + count);
}

const RegisterStore::Area* RegisterStore::FindArea(unsigned area) const {
  const auto index = AreaIndex(area);
  return index ? &areas_[*index] : nullptr;
}

RegisterStore::Area* RegisterStore::MutableArea(unsigned area) {
  const auto index = AreaIndex(area);
  return index ? &areas_[*index] : nullptr;
}

}  // namespace tq8031sim
