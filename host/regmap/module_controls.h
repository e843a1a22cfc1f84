// A module's controls as data (the controls file installed beside the module): which
// register each (code, signal) pair writes and with what byte, the check of map entries
// marked writable against them, and controls by name: an entry's name and a value in
// its engineering units turned into the request the module reads. Pure: text in,
// checked structures and requests out.
#pragma once

#include <string>
#include <vector>

#include "control_request.h"
#include "register_map.h"

namespace regmap {

/// One control: a request of `code` with "signal_id" `signal_id` writes one byte to
/// register (area, address); either always `fixed_value`, or the request's "SetValue"
/// from `min` to `max` (the module writes its low byte).
struct ModuleControl {
  int code = 0;
  std::string signal_id;
  int area = 0;
  int address = 0;
  bool takes_value = false;
  int fixed_value = 0;
  int min = 0;
  int max = 0;
  std::string description;
};

struct ControlTable {
  std::vector<ModuleControl> controls;
};

/// The most controls a controls file may hold.
inline constexpr std::size_t kMaxControls = 256;

/// Parses a controls file's text: {"controls": [{"code", "signal_id", "area", "address",
/// "value": N | {"min": N, "max": N}, "description"}, ...]}; false and `error` (naming
/// the control) when it is not sound.
bool ParseControls(const std::string& text, ControlTable& table, std::string& error);

/// The controls one a line: code, signal, register, value or range, description, under
/// a header line.
std::string ControlListing(const ControlTable& table);

/// Every entry marked writable must be written by one of the controls (its area and
/// address); false and `error` naming the first that is not, and the registers the
/// controls write.
bool CheckWritableEntries(const RegisterMap& map, const ControlTable& table, std::string& error);

/// What a writable entry's type holds in its one byte: -128..127 for an i8, 0..2^width-1
/// for bits, 0..255 otherwise.
void EntryByteRange(const RegisterEntry& entry, int& low, int& high);

/// Turns NAME VALUE into the request: VALUE is a number in the entry's engineering units;
/// the byte is (VALUE - offset) / scale, which must be whole (to a small tolerance) and
/// within both the entry type's range and the control's. For a register written only
/// with fixed values, the value picks the control that writes it. An i8 entry's negative
/// values go as negative "SetValue", which the module writes as the same byte. False and
/// `error` naming the entry, the value and the range otherwise.
bool ResolveNamedControl(const RegisterMap& map, const ControlTable& table, const std::string& name,
                         const std::string& value_text, ControlRequest& request,
                         std::string& error);
/// As above, and `byte`: the register's byte the request writes (0 to 255; an i8's -3
/// writes 253).
bool ResolveNamedControl(const RegisterMap& map, const ControlTable& table, const std::string& name,
                         const std::string& value_text, ControlRequest& request, int& byte,
                         std::string& error);

}  // namespace regmap
