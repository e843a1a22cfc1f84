// Reading register maps and the record layout they are checked against from files.
// The layout lies beside the module: mirvane_tq8031.so has mirvane_tq8031.layout.json,
// and its controls mirvane_tq8031.controls.json.
#pragma once

#include <memory>
#include <string>

#include "module_controls.h"
#include "register_map.h"

/// The layout file of a module: its path with ".so" replaced by ".layout.json".
std::string LayoutPathFor(const std::string& module_path);

/// The controls file of a module: its path with ".so" replaced by ".controls.json".
std::string ControlsPathFor(const std::string& module_path);

/// Reads the controls of the module at `module_path` (empty: the default module).
bool LoadModuleControls(const std::string& module_path, regmap::ControlTable& table,
                        std::string& error);

/// Reads the layout of the module at `module_path` (empty: the default module).
bool LoadModuleLayout(const std::string& module_path, regmap::RecordLayout& layout,
                      std::string& error);

/// Reads and checks a register map against `layout`; nullptr and `error` (naming the
/// file and the entry) when it cannot be used.
std::shared_ptr<const regmap::RegisterMap> LoadRegisterMap(const std::string& path,
                                                           const regmap::RecordLayout& layout,
                                                           std::string& error);
