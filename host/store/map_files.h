// Reading register maps and the record layout they are checked against from files.
// The layout lies beside the module: mirvane_tq8031.so has mirvane_tq8031.layout.json.
#pragma once

#include <memory>
#include <string>

#include "register_map.h"

/// The layout file of a module: its path with ".so" replaced by ".layout.json".
std::string LayoutPathFor(const std::string& module_path);

/// Reads the layout of the module at `module_path` (empty: the default module).
bool LoadModuleLayout(const std::string& module_path, regmap::RecordLayout& layout,
                      std::string& error);

/// Reads and checks a register map against `layout`; nullptr and `error` (naming the
/// file and the entry) when it cannot be used.
std::shared_ptr<const regmap::RegisterMap> LoadRegisterMap(const std::string& path,
                                                           const regmap::RecordLayout& layout,
                                                           std::string& error);
