#include "map_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "device_setup.h"

namespace {

// A map or layout file is small; anything larger than this is not one.
constexpr std::streamoff kMaxFileSize = 4 << 20;

bool ReadSmallFile(const std::string& path, std::string& text, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size < 0 || size > kMaxFileSize) {
    error = size < 0 ? "cannot tell its size" : "larger than 4 MiB";
    return false;
  }
  file.seekg(0);
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) {
    error = "read error";
    return false;
  }
  text = content.str();
  return true;
}

}  // namespace

std::string LayoutPathFor(const std::string& module_path) {
  const std::string suffix = ".so";
  const bool has_suffix =
      module_path.size() >= suffix.size() &&
      module_path.compare(module_path.size() - suffix.size(), suffix.size(), suffix) == 0;
  return (has_suffix ? module_path.substr(0, module_path.size() - suffix.size()) : module_path) +
         ".layout.json";
}

bool LoadModuleLayout(const std::string& module_path, regmap::RecordLayout& layout,
                      std::string& error) {
  const std::string path = LayoutPathFor(module_path.empty() ? DefaultModulePath() : module_path);
  std::string text, why;
  if (!ReadSmallFile(path, text, why)) {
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
  if (!ReadSmallFile(path, text, why)) {
    error = "cannot read register map " + path + ": " + why;
    return nullptr;
  }
  auto map = std::make_shared<regmap::RegisterMap>();
  if (!regmap::RegisterMap::Parse(text, layout, *map, why)) {
    error = "register map " + path + ": " + why;
    return nullptr;
  }
  return map;
}
