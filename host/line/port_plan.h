// What a site says about one serial port beyond what its devices fix.
#pragma once

#include <optional>

#include "serial_port.h"

/// Settings of one serial port beyond those its devices fix.
struct PortPlan {
  std::optional<Rs485Settings> rs485;  ///< empty: the port's mode is left as it is
  bool discard_echo = false;           ///< drop the echo of our own frames (2-wire adapters)
};
