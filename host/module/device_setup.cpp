/*
 * Finds the module file, loads it, makes a device from it and reads the JSON configuration.
 * Failures come back as an empty result or false, with the reason in the error string. MakeDevice
 * loads a module for one device, while ModuleCache keeps each loaded module for later callers.
 */
#include "device_setup.h"

#include <json/reader.h>
#include <limits.h>
#include <unistd.h>

#include <memory>

#include "file_guard.h"

namespace {

constexpr char kModuleFile[] = "mirvane_tq8031.so";

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

std::string ProgramDirectory() {
  char path[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  std::string exe(path, static_cast<std::size_t>(n));
  const auto slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::string DefaultModulePath() {
  const std::string dir = ProgramDirectory();
  for (const std::string& candidate :
       {dir + "/" + kModuleFile, dir + "/../lib/qrx/modules/" + kModuleFile}) {
    if (Exists(candidate)) return candidate;
  }
  // With neither file there, the path beside the program is returned, so that the load error names
  // it.
  return dir + "/" + kModuleFile;
}

bool ReadConfigFile(const std::string& path, Json::Value& config, std::string& error) {
  if (path.empty()) {
    config = Json::Value(Json::objectValue);
    return true;
  }
  std::string text, why;
  if (!ReadBoundedFile(path, kMaxConfigFileBytes, text, why)) {
    error = "cannot read configuration " + path + ": " + why;
    return false;
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Text after the JSON value is an error, and so is a repeated key: {"a":1,"a":2} fails instead
  // of one value silently winning.
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  bool parsed = false;
  try {
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    parsed = reader->parse(text.data(), text.data() + text.size(), &config, &why);
  } catch (const Json::Exception& e) {
    why = e.what();  // nesting deeper than the reader's limit
  }
  if (!parsed) {
    error = "configuration " + path + " is not valid JSON: " + why;
    return false;
  }
  if (!config.isObject()) {
    error = "configuration " + path + " must be a JSON object";
    return false;
  }
  return true;
}

ModuleDevice MakeDevice(const std::string& module_path, std::string& error) {
  const std::string path = module_path.empty() ? DefaultModulePath() : module_path;
  auto module = LoadedModule::Load(path, error);
  if (!module) return {};
  return ModuleDevice::Create(std::move(module), error);
}

std::shared_ptr<LoadedModule> ModuleCache::Get(const std::string& path, std::string& error) {
  const std::string file = path.empty() ? DefaultModulePath() : path;
  // A failed load leaves a null entry, which the next call tries again. The key is the path as
  // written, so two spellings of one file get two entries.
  auto& module = modules_[file];
  if (!module) module = LoadedModule::Load(file, error);
  return module;
}
