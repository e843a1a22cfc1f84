// What every qrxhost command does first: find and load the module, make the
// device, read its configuration.
#pragma once

#include <json/value.h>

#include <map>
#include <memory>
#include <string>

#include "module_loader.h"

/// The module beside the program (build tree), or in ../lib/qrx/modules/ (installed).
std::string DefaultModulePath();
/// The folder of the running program ("." when it cannot be told).
std::string ProgramDirectory();

/// Reads a JSON configuration file; an empty path gives an empty object.
bool ReadConfigFile(const std::string& path, Json::Value& config, std::string& error);

/// Loads `module_path` (empty: the default) and makes one device with it.
ModuleDevice MakeDevice(const std::string& module_path, std::string& error);

/// Loads each module once, by file; a path that failed is tried again.
class ModuleCache {
 public:
  std::shared_ptr<LoadedModule> Get(const std::string& path, std::string& error);

 private:
  std::map<std::string, std::shared_ptr<LoadedModule>> modules_;
};
