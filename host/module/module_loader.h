// Loading a driver module with dlopen and making devices from its providers.
#pragma once

#include <memory>
#include <string>

#include "provider.h"
#include "qrx_spdevice.h"

/// A loaded module. Its providers are released before the module is unloaded;
/// devices it made must go first (see ModuleDevice).
class LoadedModule {
 public:
  /// Loads the file `path` (relative to the current directory unless absolute; never
  /// searched for on the library path) and calls its get_providers; nullptr and `error`
  /// on failure.
  static std::shared_ptr<LoadedModule> Load(const std::string& path, std::string& error);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  const std::string& Path() const { return path_; }
  const ProviderList& Providers() const { return providers_; }
  /// The first provider of serial-port devices; nullptr and `error` when there is none.
  const QRXSPDeviceProvider* SerialProvider(std::string& error) const;

 private:
  LoadedModule(std::string path, void* handle) : path_(std::move(path)), handle_(handle) {}

  std::string path_;
  void* handle_;
  ProviderList providers_;
};

/// A device made by a module, holding the module loaded for as long as it lives.
struct ModuleDevice {
  /// Makes a device with the module's serial provider; an empty device and `error` on failure.
  static ModuleDevice Create(std::shared_ptr<LoadedModule> module, std::string& error);

  std::shared_ptr<LoadedModule> module;  // declared first: destroyed after the device
  std::unique_ptr<QRXSPDevice> device;
};
