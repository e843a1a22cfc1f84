// Device providers: what a module offers the host through get_providers().
#pragma once

#include <memory>
#include <vector>

class QRXSPDevice;

class Provider {
 public:
  Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  virtual ~Provider();
};

class QRXSPDeviceProvider : public Provider {
 public:
  ~QRXSPDeviceProvider() override;
  /// A new device object owned by the caller; `delete` on it runs the virtual destructor.
  virtual QRXSPDevice* create() const = 0;
};

using ProviderList = std::vector<std::shared_ptr<Provider>>;

/// The signature of a module's `get_providers` entry point (C linkage).
using GetProvidersFn = ProviderList (*)();
