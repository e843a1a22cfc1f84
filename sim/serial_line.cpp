/*
 * Opens the simulator's line, either a new pseudo-terminal or an existing device, and makes it
 * raw. Both ways read the current termios, change it in SetRawAt and write it back. OpenPort then
 * reads it once more to note what the device refused. A failure throws LineError; descriptors
 * opened so far are already held by the local SerialLine, whose destructor closes them.
 */
#include "serial_line.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tq8031sim {
namespace {

struct BaudEntry {
  unsigned baud;
  speed_t constant;
};

constexpr BaudEntry kBauds[] = {{300, B300},       {600, B600},      {1200, B1200},
                                {2400, B2400},     {4800, B4800},    {9600, B9600},
                                {19200, B19200},   {38400, B38400},  {57600, B57600},
                                {115200, B115200}, {230400, B230400}};

std::optional<speed_t> BaudConstant(unsigned baud) {
  for (const BaudEntry& entry : kBauds) {
    if (entry.baud == baud) return entry.constant;
  }
  return std::nullopt;
}

[[noreturn]] void FailErrno(const std::string& what) {
  // Saved first, because building the message can overwrite errno.
  const int error = errno;
  throw LineError(what + ": " + std::strerror(error));
}

tcflag_t SizeFlag(unsigned data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    // Anything but 5, 6 or 7 gives 8 bits.
    default:
      return CS8;
  }
}

void SetRawAt(termios& tio, const LineSettings& settings, bool keep_raw_size) {
  cfmakeraw(&tio);
  // CLOCAL ignores the modem control lines, so a missing carrier does not matter; CREAD enables
  // receiving.
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS);
  // cfmakeraw has already chosen 8 bits without parity, and keep_raw_size leaves it so. Otherwise
  // the old bits are cleared first, since CS5 to CS8 are values of one field and would mix when
  // ORed. 7 bits with even parity ends as CS7 | PARENB.
  if (!keep_raw_size) {
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD);
    tio.c_cflag |= SizeFlag(settings.data_bits);
    if (settings.parity != Parity::kNone) tio.c_cflag |= PARENB;
    if (settings.parity == Parity::kOdd) tio.c_cflag |= PARODD;
  }
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  // A baud missing from kBauds becomes 9600 without an error; IsSupportedBaud tells beforehand.
  const speed_t speed = BaudConstant(settings.baud).value_or(B9600);
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
}

// tcsetattr reports success if it could make any of the changes, so passing here does not prove
// that all were taken.
void ApplyTermios(int fd, const termios& tio, const std::string& path) {
  if (tcsetattr(fd, TCSANOW, &tio) != 0) FailErrno(path + ": cannot set the line settings");
}

termios ReadTermios(int fd, const std::string& path) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) FailErrno(path + ": cannot read the line settings");
  return tio;
}

// Notes for each setting the device did not keep.
std::vector<std::string> RefusedSettings(const termios& wanted, const termios& got,
                                         const std::string& path) {
  std::vector<std::string> notes;
  const tcflag_t frame_bits = CSIZE | PARENB | PARODD;
  if ((wanted.c_cflag & frame_bits) != (got.c_cflag & frame_bits)) {
    notes.push_back(path +
                    ": the device did not take the data bits or parity (a pseudo-terminal "
                    "keeps 8 bits, no parity); serving with what it has");
  }
  if (cfgetospeed(&wanted) != cfgetospeed(&got)) {
    notes.push_back(path + ": the device did not take the baud rate; serving anyway");
  }
  return notes;
}

}  // namespace

unsigned BitsPerChar(const LineSettings& settings) {
  // 7 data bits with even parity take 1 + 7 + 1 + 1 = 10 bits.
  return 1 + settings.data_bits + (settings.parity == Parity::kNone ? 0 : 1) + 1;
}

bool IsSupportedBaud(unsigned baud) { return BaudConstant(baud).has_value(); }

SerialLine SerialLine::OpenPty(const LineSettings& settings) {
  SerialLine line;
  line.fd_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (line.fd_ < 0) FailErrno("posix_openpt");
  // The slave can be opened only after grantpt and unlockpt.
  if (grantpt(line.fd_) != 0) FailErrno("grantpt");
  if (unlockpt(line.fd_) != 0) FailErrno("unlockpt");
  const char* name = ptsname(line.fd_);
  if (name == nullptr) FailErrno("ptsname");
  // Copied because ptsname may return a static buffer that a later call overwrites.
  line.path_ = name;
  if (fcntl(line.fd_, F_SETFD, FD_CLOEXEC) != 0 ||
      fcntl(line.fd_, F_SETFL, fcntl(line.fd_, F_GETFL) | O_NONBLOCK) != 0) {
    FailErrno(line.path_ + ": cannot set the pseudo-terminal non-blocking");
  }
  line.slave_fd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (line.slave_fd_ < 0) FailErrno(line.path_ + ": cannot open the slave side");
  termios tio = ReadTermios(line.slave_fd_, line.path_);
  SetRawAt(tio, settings, true);
  ApplyTermios(line.slave_fd_, tio, line.path_);
  return line;
}

SerialLine SerialLine::OpenPort(const std::string& path, const LineSettings& settings) {
  SerialLine line;
  line.path_ = path;
  // O_NONBLOCK also keeps open itself from waiting for a carrier.
  line.fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line.fd_ < 0) FailErrno(path + ": cannot open");
  if (!isatty(line.fd_)) throw LineError(path + ": not a terminal device");
  termios tio = ReadTermios(line.fd_, path);
  SetRawAt(tio, settings, false);
  ApplyTermios(line.fd_, tio, path);
  line.notes_ = RefusedSettings(tio, ReadTermios(line.fd_, path), path);
  // Bytes that arrived under the former settings may be garbled, so input and unsent output are
  // dropped.
  tcflush(line.fd_, TCIOFLUSH);
  return line;
}

// The source is left with -1 in both descriptors, so its destructor closes nothing.
SerialLine::SerialLine(SerialLine&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      slave_fd_(std::exchange(other.slave_fd_, -1)),
      path_(std::move(other.path_)),
      notes_(std::move(other.notes_)) {}

SerialLine& SerialLine::operator=(SerialLine&& other) noexcept {
  if (this != &other) {
    // The descriptors held so far would leak if overwritten; the self-move test keeps this from
    // closing the ones to be kept.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    slave_fd_ = std::exchange(other.slave_fd_, -1);
    path_ = std::move(other.path_);
    notes_ = std::move(other.notes_);
  }
  return *this;
}

SerialLine::~SerialLine() { Close(); }

void SerialLine::Close() {
  if (slave_fd_ >= 0) close(slave_fd_);
  if (fd_ >= 0) close(fd_);
  slave_fd_ = -1;
  fd_ = -1;
}

}  // namespace tq8031sim
