// The table qrxhost status prints, from the JSON of the web console's /api/devices.
#pragma once

#include <string>

struct StatusTable {
  std::string text;  ///< a header line and a line per device
  bool all_answering = true;
};

/// False and `error` when `json` is not the devices' answer.
bool ReadStatusTable(const std::string& json, StatusTable& table, std::string& error);
