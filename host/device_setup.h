// What every qrxhost command does first: find and load the module, make the
// device, read its configuration.
#pragma once

#include <json/value.h>

#include <string>

#include "module_loader.h"

/// The module beside the program (build tree), or in ../lib/qrx/modules/ (installed).
std::string DefaultModulePath();

/// Reads a JSON configuration file; an empty path gives an empty object.
bool ReadConfigFile(const std::string& path, Json::Value& config, std::string& error);

/// Loads `module_path` (empty: the default) and makes one device with it.
ModuleDevice MakeDevice(const std::string& module_path, std::string& error);
