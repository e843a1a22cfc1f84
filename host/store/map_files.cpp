/*
 * Derives the paths of the JSON files that lie beside a module and loads them, and register maps,
 * into parsed objects. Each loader first reads the whole text under a size limit and then parses
 * it, adding the path to whatever reason comes back. The layout has to be loaded before a register
 * map, because the map is parsed against it.
 */
#include "map_files.h"

#include "device_setup.h"
#include "file_guard.h"

namespace {

// The module's path with ".so" replaced by `ending`.
std::string BesideModule(const std::string& module_path, const char* ending) {
  const std::string suffix = ".so";
  // The size test comes first because the subtraction would wrap round for a path shorter than the
  // suffix. "/opt/a.so" has 9 characters, is compared from position 6 and becomes "/opt/a" plus
  // the ending; "a.bin" keeps its whole name and becomes "a.bin.layout.json".
  const bool has_suffix =
      module_path.size() >= suffix.size() &&
      module_path.compare(module_path.size() - suffix.size(), suffix.size(), suffix) == 0;
  return (has_suffix ? module_path.substr(0, module_path.size() - suffix.size()) : module_path) +
         ending;
}

}  // namespace

std::string LayoutPathFor(const std::string& module_path) {
  return BesideModule(module_path, ".layout.json");
}

std::string ControlsPathFor(const std::string& module_path) {
  return BesideModule(module_path, ".controls.json");
}

bool LoadModuleControls(const std::string& module_path, regmap::ControlTable& table,
                        std::string& error) {
  const std::string path = ControlsPathFor(module_path.empty() ? DefaultModulePath() : module_path);
  std::string text, why;
  if (!ReadBoundedFile(path, kMaxConfigFileBytes, text, why)) {
    error = "cannot read the module's controls " + path + " (installed beside the module): " + why;
    return false;
  }
  if (!regmap::ParseControls(text, table, why)) {
    error = "controls file " + path + " " + why;
    return false;
  }
  return true;
}

bool LoadModuleLayout(const std::string& module_path, regmap::RecordLayout& layout,
                      std::string& error) {
  const std::string path = LayoutPathFor(module_path.empty() ? DefaultModulePath() : module_path);
  std::string text, why;
  if (!ReadBoundedFile(path, kMaxConfigFileBytes, text, why)) {
    error = "cannot read the record layout " + path + " (installed beside the module): " + why;
    return false;
  }
  if (!regmap::ParseLayout(text, layout, why)) {
    error = "record layout " + path + " " + why;
    return false;
  }
  return true;
}

std::shared_ptr<const regmap::RegisterMap> LoadRegisterMap(const std::string& path,
                                                           const regmap::RecordLayout& layout,
                                                           std::string& error) {
  std::string text, why;
  if (!ReadBoundedFile(path, kMaxConfigFileBytes, text, why)) {
    error = "cannot read register map " + path + ": " + why;
    return nullptr;
  }
  // Created non-const so that Parse can fill it; the return type makes it const for everyone who
  // shares it. When parsing fails, this pointer is the owner and the partly filled map goes with
  // it.
  auto map = std::make_shared<regmap::RegisterMap>();
  if (!regmap::RegisterMap::Parse(text, layout, *map, why)) {
    error = "register map " + path + ": " + why;
    return nullptr;
  }
  return map;
}
