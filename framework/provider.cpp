// The providers' destructors live in the host, so that their type information
// exists once, here, and a host can cast what any module hands it.
#include "provider.h"

Provider::~Provider() = default;
QRXSPDeviceProvider::~QRXSPDeviceProvider() = default;
