// The controls a device's console lists: its map's writable entries that the site file's
// names rules allow, each with its range in engineering units.
#pragma once

#include <string>
#include <vector>

#include "control_request.h"
#include "module_controls.h"
#include "register_map.h"

/// The names the device's "remote_control" names rules allow.
std::vector<std::string> AllowedNames(const RemoteAllowList& rules);

/// The "controls" array's JSON text: [{"name", "unit", "description", "min", "max",
/// "step", "fixed_values", "register"}], in the map's order, of the entries in `allowed`.
std::string ControlsJson(const regmap::RegisterMap& map, const regmap::ControlTable& table,
                         const std::vector<std::string>& allowed);
