// The controls the module carries out: each recognised (code, signal) pair writes one
// register in one exchange. The request reader, the write exchange and the controls
// file written on the build machine (write_controls.cpp) all read this table.
#pragma once

namespace tq8031 {

/// Control codes: a set-value write, and a write of 1 or 0 to the switch register.
inline constexpr int kSetValueControl = 310;
inline constexpr int kSwitchControl = 320;

/// Write steps of the exchange, one per control signal.
inline constexpr int kSwitchOnStep = 100;
inline constexpr int kSwitchOffStep = 102;
inline constexpr int kSetValue2Step = 106;
inline constexpr int kSetValue5Step = 110;

/// The byte the module writes for a request's "SetValue": its low byte, so that
/// -128..-1 and 128..255 give the same bytes.
inline constexpr int kSetValueMin = -128;
inline constexpr int kSetValueMax = 255;

struct Control {
  int code;
  const char* signal_id;
  int write_step;
  int area;          ///< the register written
  int address;       ///< one byte at this address
  bool takes_value;  ///< true: "SetValue" gives the byte written; false: `fixed_value`
  int fixed_value;
  const char* description;
};

inline constexpr Control kControls[] = {
    {kSetValueControl, "150800310010", kSetValue2Step, 5, 2, true, 0,
     "writes the request's SetValue to area 5 address 2"},
    {kSetValueControl, "150800340010", kSetValue5Step, 5, 5, true, 0,
     "writes the request's SetValue to area 5 address 5"},
    {kSwitchControl, "140800280010", kSwitchOnStep, 16, 0, false, 1,
     "switches on: writes 1 to area 16 address 0"},
    {kSwitchControl, "140800300010", kSwitchOffStep, 16, 0, false, 0,
     "switches off: writes 0 to area 16 address 0"},
};

/// The control a write step carries out; nullptr for a step that writes nothing.
constexpr const Control* FindControlOfStep(int step) {
  for (const Control& c : kControls) {
    if (c.write_step == step) return &c;
  }
  return nullptr;
}

}  // namespace tq8031
