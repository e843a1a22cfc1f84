// Whether two devices may share one line: the site check and the poll loop ask the same
// question, so one function answers it.
#pragma once

#include <string>

class QRXSPDevice;

/// Why two devices cannot be polled on one line.
enum class LineConflict {
  kNone,
  kSettings,  ///< different baud rates, data bits or parity
  kAddress,   ///< one bus address
};

/// What keeps `a` and `b` off one line; kNone when they may share it.
LineConflict SharingConflict(const QRXSPDevice& a, const QRXSPDevice& b);

/// "devices "A" and "B" on PORT need different line settings" or "... share bus address N";
/// empty for kNone.
std::string ConflictText(LineConflict conflict, const std::string& a, const std::string& b,
                         const std::string& port_path, int address);

/// Start bit, data bits, parity bit and one stop bit of the device's characters.
int BitsPerCharacter(const QRXSPDevice& device);

/// Why a timeout of `timeout_s` is too short for the device on `port_path` to answer in
/// at all: less than two characters take on the wire ("is shorter than PORT can answer
/// in: ..."). Empty when it is long enough.
std::string ShortTimeoutProblem(double timeout_s, const QRXSPDevice& device,
                                const std::string& port_path);
