#include "line_sharing.h"

#include "qrx_spdevice.h"

LineConflict SharingConflict(const QRXSPDevice& a, const QRXSPDevice& b) {
  if (a.BaudRate() != b.BaudRate() || a.DataBits() != b.DataBits() ||
      a.PortOption() != b.PortOption()) {
    return LineConflict::kSettings;
  }
  return a.Address() == b.Address() ? LineConflict::kAddress : LineConflict::kNone;
}

std::string ConflictText(LineConflict conflict, const std::string& a, const std::string& b,
                         const std::string& port_path, int address) {
  const std::string both = "devices \"" + a + "\" and \"" + b + "\" on " + port_path;
  switch (conflict) {
    case LineConflict::kNone:
      return {};
    case LineConflict::kSettings:
      return both + " need different line settings";
    case LineConflict::kAddress:
      return both + " share bus address " + std::to_string(address);
  }
  return {};
}
