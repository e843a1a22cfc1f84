/*
 * Turns a module file into a device: the library is opened, its get_providers fills the provider
 * list, and the first serial provider creates the device. Code for all of these objects lives in
 * the library, so teardown runs backwards: device, providers, then dlclose.
 */
#include "module_loader.h"

#include <dlfcn.h>

#include <exception>

namespace {

// dlopen searches the library path (and, through an empty entry in it, the current
// directory) for a name without a slash; a module is a file, named as one.
std::string AsFilePath(const std::string& path) {
  // "m.so" becomes "./m.so"; a path with a slash stays as it is.
  return path.find('/') == std::string::npos ? "./" + path : path;
}

}  // namespace

std::shared_ptr<LoadedModule> LoadedModule::Load(const std::string& given, std::string& error) {
  const std::string path = AsFilePath(given);
  // RTLD_NOW makes an unresolved function fail here and not at its first call during a poll;
  // RTLD_LOCAL keeps the module's symbols out of the lookups of libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = "cannot load module " + path + ": " + (why != nullptr ? why : "unknown error");
    return nullptr;
  }
  // From here the object owns the handle, so each early return below also unloads the library.
  std::shared_ptr<LoadedModule> module(new LoadedModule(path, handle));
  dlerror();
  void* entry = dlsym(handle, "get_providers");
  if (entry == nullptr) {
    error = "module " + path + " has no get_providers entry point";
    return nullptr;
  }
  try {
    module->providers_ = reinterpret_cast<GetProvidersFn>(entry)();
  } catch (const std::exception& e) {
    error = "get_providers of module " + path + " failed: " + e.what();
    return nullptr;
  }
  if (module->providers_.empty()) {
    error = "module " + path + " provides no device kind";
    return nullptr;
  }
  return module;
}

LoadedModule::~LoadedModule() {
  providers_.clear();  // their code lives in the module
  dlclose(handle_);
}

const QRXSPDeviceProvider* LoadedModule::SerialProvider(std::string& error) const {
  for (const auto& provider : providers_) {
    // Providers of other kinds give null in the cast and are passed over.
    if (auto* serial = dynamic_cast<const QRXSPDeviceProvider*>(provider.get())) return serial;
  }
  error = "module " + path_ + " provides no serial-port device";
  return nullptr;
}

ModuleDevice ModuleDevice::Create(std::shared_ptr<LoadedModule> module, std::string& error) {
  ModuleDevice result;
  const QRXSPDeviceProvider* provider = module->SerialProvider(error);
  if (provider == nullptr) return result;
  try {
    result.device.reset(provider->create());
  } catch (const std::exception& e) {
    error = "module " + module->Path() + " could not create a device: " + e.what();
    return result;
  }
  if (!result.device) {
    error = "module " + module->Path() + " created no device";
    return result;
  }
  // Moved last, because the error messages above still need the module; a failed result therefore
  // holds neither module nor device.
  result.module = std::move(module);
  return result;
}
