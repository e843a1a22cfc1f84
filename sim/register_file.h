// Register files in JSON: loading them into register stores and writing stores out.
//
// One device's registers are an object keyed by area ("5", "6", "11", "12", "16"). Each
// area is either an array of at most 256 integers 0..255 (element i is register i) or an
// object keyed by register address ("0".."255") with integer values 0..255. Registers not
// given are 0, e.g. {"5": {"1": 12, "2": 255}, "16": [1]}.
// A file holds either one such object, which every simulated device gets, or
// {"devices": {"<bus address 0..255>": <registers>, ...}} with one entry per device.
// A registers object may also have a "drift" member: an array of drifts in the text form
// ParseDrift reads, e.g. {"5": [1, 2], "drift": ["5:6-7:ramp:10:0:1000"]}.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "drift.h"
#include "registers.h"

namespace tq8031sim {

/// A register file that could not be read or is not in the format above; the message
/// names the file part that is wrong.
class RegisterFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Contents of a register file: one store for all devices, or one store per bus address.
class RegisterFile {
 public:
  /// Registers of the device at `bus_address`; nullopt if a per-device file lacks it.
  std::optional<RegisterStore> For(std::uint8_t bus_address) const;

  /// Drifts of the device at `bus_address`; empty when it has none.
  std::vector<DriftRule> DriftsFor(std::uint8_t bus_address) const;

  /// True for the {"devices": ...} form.
  bool PerDevice() const { return !shared_.has_value(); }

 private:
  friend RegisterFile ParseRegisterJson(std::string_view text);

  std::optional<RegisterStore> shared_;
  std::map<std::uint8_t, RegisterStore> devices_;
  std::vector<DriftRule> shared_drifts_;
  std::map<std::uint8_t, std::vector<DriftRule>> device_drifts_;
};

/// Parses register JSON text; throws RegisterFileError.
RegisterFile ParseRegisterJson(std::string_view text);

/// Reads and parses a register file; throws RegisterFileError naming the path.
RegisterFile LoadRegisterFile(const std::string& path);

/// The stores in the {"devices": ...} form, every area as a full array of 256 values.
std::string RegistersToJson(const std::map<std::uint8_t, RegisterStore>& devices);

}  // namespace tq8031sim
