/*
 * Compares the line settings and bus addresses of two devices to tell whether they can share a
 * port, words the conflict found, and checks a timeout against the time two characters take on the
 * wire.
 */
#include "line_sharing.h"

#include <cmath>
#include <cstdio>

#include "qrx_spdevice.h"

LineConflict SharingConflict(const QRXSPDevice& a, const QRXSPDevice& b) {
  // Settings come first, so devices that differ here report kSettings even when their addresses
  // are equal too.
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

int BitsPerCharacter(const QRXSPDevice& d) {
  // 8 data bits give 10 bits without parity and 11 with it, whichever nonzero option is set.
  return 1 + d.DataBits() + (d.PortOption() ? 1 : 0) + 1;
}

std::string ShortTimeoutProblem(double timeout_s, const QRXSPDevice& device,
                                const std::string& port_path) {
  const int baud = device.BaudRate();
  // This also keeps zero out of the division below.
  if (baud <= 0) return {};  // refused on its own
  const double two_characters = 2.0 * BitsPerCharacter(device) / baud;
  if (timeout_s >= two_characters) return {};
  // Only the numbers go through this fixed buffer; the path is joined as a string, so its length
  // cannot truncate the text.
  char text[120];
  // At 9600 baud and 10 bits, two characters take 2.083 ms; rounding up advises 0.003 s, where
  // 0.002 s would be refused again.
  std::snprintf(text, sizeof(text),
                " can answer in: two characters take %.3f ms at %d baud; give at least %.3f s",
                two_characters * 1000.0, baud, std::ceil(two_characters * 1000.0) / 1000.0);
  return "is shorter than " + port_path + text;
}
