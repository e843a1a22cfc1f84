// The module's one entry point: the device kinds it provides.

#include "mirvane_tq8031.h"
#include "provider.h"

namespace {

class Mirvane_tq8031Provider : public QRXSPDeviceProvider {
 public:
  ~Mirvane_tq8031Provider() override = default;
  QRXSPDevice* create() const override { return new Mirvane_tq8031(); }
};

}  // namespace

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
// The C name lets a host look the function up unmangled, but the returned vector of shared_ptr is
// a C++ object, so host and module must agree on its library layout.
extern "C" __attribute__((visibility("default"))) ProviderList get_providers() {
  ProviderList providers;
  providers.push_back(std::make_shared<Mirvane_tq8031Provider>());
  return providers;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
