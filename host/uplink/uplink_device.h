// A device as the uplink knows it, from the site file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "control_request.h"
#include "module_controls.h"
#include "register_map.h"

struct UplinkDevice {
  std::string name;
  std::uint32_t data_id = 0;
  RemoteAllowList allowed;                         ///< empty: remote control off
  std::shared_ptr<const regmap::RegisterMap> map;  ///< "values" in its records; may be null
  /// The module's controls, for requests by name (with `map`); may be null.
  std::shared_ptr<const regmap::ControlTable> controls = nullptr;
};
