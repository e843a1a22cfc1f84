#include "serial_port.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int error_number) { return std::strerror(error_number); }

struct SpeedEntry {
  int baud_rate;
  speed_t speed;
};

constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

std::optional<speed_t> SpeedFor(int baud_rate) {
  for (const SpeedEntry& entry : kSpeeds) {
    if (entry.baud_rate == baud_rate) return entry.speed;
  }
  return std::nullopt;
}

int BaudRateOf(speed_t speed) {
  for (const SpeedEntry& entry : kSpeeds) {
    if (entry.speed == speed) return entry.baud_rate;
  }
  return 0;
}

std::optional<tcflag_t> SizeFlagFor(int data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    case 8:
      return CS8;
    default:
      return std::nullopt;
  }
}

int DataBitsOf(const termios& t) {
  switch (t.c_cflag & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}

int ParityOf(const termios& t) {
  if ((t.c_cflag & PARENB) == 0) return 0;
  return (t.c_cflag & PARODD) != 0 ? 1 : 2;
}

const char* ParityName(int parity) {
  switch (parity) {
    case 0:
      return "none";
    case 1:
      return "odd";
    default:
      return "even";
  }
}

// Unix98 pseudo-terminal slaves have the character majors 136 to 143; a slave reached
// through a private devpts mount is still recognised by its file system.
bool IsPseudoTerminalFd(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  const unsigned int device_major = major(status.st_rdev);
  if (device_major >= 136 && device_major <= 143) return true;
  struct statfs file_system {};
  return fstatfs(fd, &file_system) == 0 && file_system.f_type == DEVPTS_SUPER_MAGIC;
}

std::string PseudoTerminalNote(const std::string& path, int data_bits, int parity) {
  std::string not_kept;
  if (data_bits != 8) not_kept = std::to_string(data_bits) + " data bits";
  if (parity != 0) {
    if (!not_kept.empty()) not_kept += " and ";
    not_kept += std::string(ParityName(parity)) + " parity";
  }
  return "serial port " + path + " is a pseudo-terminal, which cannot keep " + not_kept +
         "; it carries 8 data bits without parity";
}

termios RawRequest(const termios& current, tcflag_t size_flag, int parity, speed_t speed) {
  termios t = current;
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= size_flag | CLOCAL | CREAD;
  if (parity != 0) t.c_cflag |= PARENB;
  if (parity == 1) t.c_cflag |= PARODD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK);
  // A character with a parity error reaches the device as a NUL byte, which no reply may
  // carry: neither dropped (IGNPAR) nor marked with escape bytes (PARMRK).
  if (parity != 0) t.c_iflag |= INPCK;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  return t;
}

void AddDifference(std::string& out, const std::string& what) {
  if (!out.empty()) out += ", ";
  out += what;
}

void CompareFlags(std::string& out, const char* name, tcflag_t wanted, tcflag_t actual,
                  tcflag_t mask) {
  if ((wanted & mask) != (actual & mask)) AddDifference(out, name);
}

// Names every setting the driver did not keep as asked; empty when all were kept.
std::string DescribeDifferences(const termios& wanted, const termios& actual) {
  std::string out;
  if (cfgetospeed(&actual) != cfgetospeed(&wanted) ||
      cfgetispeed(&actual) != cfgetispeed(&wanted)) {
    AddDifference(out, "baud rate " + std::to_string(BaudRateOf(cfgetospeed(&actual))) +
                           " instead of " + std::to_string(BaudRateOf(cfgetospeed(&wanted))));
  }
  if (DataBitsOf(actual) != DataBitsOf(wanted)) {
    AddDifference(out, std::to_string(DataBitsOf(actual)) + " data bits instead of " +
                           std::to_string(DataBitsOf(wanted)));
  }
  if (ParityOf(actual) != ParityOf(wanted)) {
    AddDifference(out, std::string("parity ") + ParityName(ParityOf(actual)) + " instead of " +
                           ParityName(ParityOf(wanted)));
  }
  CompareFlags(out, "stop bits", wanted.c_cflag, actual.c_cflag, CSTOPB);
  CompareFlags(out, "hardware flow control", wanted.c_cflag, actual.c_cflag, CRTSCTS);
  CompareFlags(out, "modem lines (CLOCAL/CREAD)", wanted.c_cflag, actual.c_cflag, CLOCAL | CREAD);
  CompareFlags(out, "software flow control", wanted.c_iflag, actual.c_iflag, IXON | IXOFF | IXANY);
  CompareFlags(out, "input parity checking", wanted.c_iflag, actual.c_iflag, INPCK | IGNPAR);
  CompareFlags(out, "input translation", wanted.c_iflag, actual.c_iflag,
               ISTRIP | INLCR | IGNCR | ICRNL | PARMRK | BRKINT);
  CompareFlags(out, "output processing", wanted.c_oflag, actual.c_oflag, OPOST);
  CompareFlags(out, "line discipline modes", wanted.c_lflag, actual.c_lflag,
               ICANON | ECHO | ECHONL | ISIG | IEXTEN);
  if (actual.c_cc[VMIN] != wanted.c_cc[VMIN] || actual.c_cc[VTIME] != wanted.c_cc[VTIME]) {
    AddDifference(out, "read timing (VMIN/VTIME)");
  }
  return out;
}

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// A tty whose other end hung up reads as 0 bytes, like a line with no input yet; poll tells.
bool HasHungUp(int fd) {
  pollfd entry{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Kernel flags for an RS-485 request; zero when the mode is to be off.
serial_rs485 Rs485Request(const Rs485Settings& wanted) {
  serial_rs485 request{};
  if (!wanted.enabled) return request;
  request.flags = SER_RS485_ENABLED;
  if (wanted.rts_on_send) request.flags |= SER_RS485_RTS_ON_SEND;
  if (wanted.rts_after_send) request.flags |= SER_RS485_RTS_AFTER_SEND;
  request.delay_rts_before_send = static_cast<__u32>(wanted.delay_before_send_ms);
  request.delay_rts_after_send = static_cast<__u32>(wanted.delay_after_send_ms);
  return request;
}

const char* Level(bool high) { return high ? "high" : "low"; }

// Names the RS-485 settings the driver did not keep as asked; empty when all were kept.
std::string DescribeRs485Differences(const serial_rs485& wanted, const serial_rs485& kept) {
  std::string out;
  auto flag = [](const serial_rs485& r, __u32 bit) { return (r.flags & bit) != 0; };
  if (flag(kept, SER_RS485_ENABLED) != flag(wanted, SER_RS485_ENABLED)) {
    AddDifference(out, flag(wanted, SER_RS485_ENABLED) ? "RS-485 mode off" : "RS-485 mode on");
    return out;
  }
  if (!flag(wanted, SER_RS485_ENABLED)) return out;
  for (const auto& [bit, name] : {std::pair<__u32, const char*>{SER_RS485_RTS_ON_SEND, "on send"},
                                  {SER_RS485_RTS_AFTER_SEND, "after send"}}) {
    if (flag(kept, bit) != flag(wanted, bit)) {
      AddDifference(out, std::string("RTS ") + Level(flag(kept, bit)) + " " + name +
                             " instead of " + Level(flag(wanted, bit)));
    }
  }
  return out;
}

// Why an RS-485 block cannot be used as it is; empty when it can.
std::string Rs485Problem(const Rs485Settings& rs485) {
  if (!rs485.enabled) return {};
  for (const auto& [delay, name] :
       {std::pair<int, const char*>{rs485.delay_before_send_ms, "before"},
        {rs485.delay_after_send_ms, "after"}}) {
    if (delay < 0 || delay > Rs485Settings::kMaxDelayMs) {
      return "unsupported RS-485 delay " + std::string(name) + " send " + std::to_string(delay) +
             " ms (0 to " + std::to_string(Rs485Settings::kMaxDelayMs) + ")";
    }
  }
  if (rs485.rts_on_send == rs485.rts_after_send) {
    return std::string("RS-485 RTS ") + Level(rs485.rts_on_send) +
           " both on send and after send: the transceiver would never turn around";
  }
  return {};
}
// The pid holding a FLOCK on device `dev`, inode `inode` in the text of /proc/locks; -1
// when none does.
long FlockHolder(const std::string& locks, dev_t dev, ino_t inode) {
  std::size_t at = 0;
  while (at < locks.size()) {
    std::size_t end = locks.find('\n', at);
    if (end == std::string::npos) end = locks.size();
    const std::string line = locks.substr(at, end - at);
    at = end + 1;
    // "1: FLOCK  ADVISORY  WRITE 1234 00:19:6 0 EOF"; waiters have "->" after the number.
    char kind[16], mode[16], access[16];
    long pid = 0;
    unsigned int dev_major = 0, dev_minor = 0;
    unsigned long line_inode = 0;
    if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid,
                    &dev_major, &dev_minor, &line_inode) == 7 &&
        std::strcmp(kind, "FLOCK") == 0 && dev_major == major(dev) && dev_minor == minor(dev) &&
        line_inode == inode) {
      return pid;
    }
  }
  return -1;
}

// /proc/locks in one read where it fits: read in pieces, the list can move between them.
std::string ReadLocks() {
  std::string text;
  const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  std::vector<char> buf(1 << 18);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// " by NAME (pid N)" for the process holding the advisory lock on `path`; empty when none
// is found.
std::string HolderOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return {};
  long holder = -1;
  for (int attempt = 0; attempt < 3 && holder < 0; ++attempt) {
    holder = FlockHolder(ReadLocks(), status.st_dev, status.st_ino);
  }
  if (holder <= 0) return {};
  std::string name;
  if (std::FILE* comm = std::fopen(("/proc/" + std::to_string(holder) + "/comm").c_str(), "re")) {
    char text[64] = {};
    if (std::fgets(text, sizeof(text), comm) != nullptr) name = text;
    std::fclose(comm);
  }
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return " by " + (name.empty() ? std::string("process") : name) + " (pid " +
         std::to_string(holder) + ")";
}

// Why a line another program holds is refused: "in use by NAME (pid N)", then how when it
// was opened exclusively; or how, and that no holder was found (a program that keeps no
// lock, or exclusive mode left behind by one that ended without clearing it).
std::string InUseText(const std::string& path, bool exclusive) {
  const std::string holder = HolderOf(path);
  const char* how = exclusive ? "opened exclusively" : "locked";
  if (holder.empty()) return std::string("in use (") + how + "; no process holding it was found)";
  return "in use" + holder + (exclusive ? " (opened exclusively)" : "");
}

}  // namespace

bool PortIsMissing(int error_number) {
  return error_number == ENOENT || error_number == ENOTDIR || error_number == ENODEV ||
         error_number == ENXIO;
}

std::string PortIdentity(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    if (S_ISCHR(status.st_mode)) {
      return "char " + std::to_string(major(status.st_rdev)) + ":" +
             std::to_string(minor(status.st_rdev));
    }
    return "file " + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  }
  return "path " + std::filesystem::path(path).lexically_normal().string();
}

std::optional<termios> LineRequest(const termios& current, int baud_rate, int data_bits,
                                   int parity) {
  const std::optional<speed_t> speed = SpeedFor(baud_rate);
  const std::optional<tcflag_t> size_flag = SizeFlagFor(data_bits);
  if (!speed || !size_flag || parity < 0 || parity > 2) return std::nullopt;
  return RawRequest(current, *size_flag, parity, *speed);
}

SerialPort::SerialPort(std::string path, LineSettings settings, Reporter reporter)
    : path_(std::move(path)), settings_(settings), reporter_(std::move(reporter)) {}

SerialPort::~SerialPort() { Close(); }

bool SerialPort::Open() {
  if (fd_ >= 0) return true;
  if (!OpenDescriptor()) return false;
  if (outage_reported_) {
    Report("serial port " + path_ + ": open again");
    outage_reported_ = false;
  }
  return true;
}

void SerialPort::Close() {
  if (fd_ >= 0) {
    // Only the mode this port set: a line opened past another program's exclusive mode
    // (as root) is left as that program has it.
    if (exclusive_) (void)ioctl(fd_, TIOCNXCL);
    ::close(fd_);
  }
  fd_ = -1;
  exclusive_ = false;
  is_pty_ = false;
  echo_.Clear();
}

bool SerialPort::IsOpen() const { return fd_ >= 0; }

bool SerialPort::OpenDescriptor() {
  if (!SpeedFor(settings_.baud_rate)) {
    FailOpen("unsupported baud rate " + std::to_string(settings_.baud_rate));
    return false;
  }
  if (!SizeFlagFor(settings_.data_bits)) {
    FailOpen("unsupported data bits " + std::to_string(settings_.data_bits) + " (5 to 8)");
    return false;
  }
  if (settings_.parity < 0 || settings_.parity > 2) {
    FailOpen("unsupported parity " + std::to_string(settings_.parity) + " (0 none, 1 odd, 2 even)");
    return false;
  }
  if (settings_.rs485) {
    const std::string problem = Rs485Problem(*settings_.rs485);
    if (!problem.empty()) {
      FailOpen(problem);
      return false;
    }
  }
  int fd = -1;
  missing_ = false;
  do {
    fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error_number = errno;
    missing_ = PortIsMissing(error_number);
    FailOpen(error_number == EBUSY ? InUseText(path_, true)
                                   : "cannot open: " + ErrnoText(error_number));
    return false;
  }
  fd_ = fd;
  if (!Claim()) {
    Close();
    return false;
  }
  is_pty_ = IsPseudoTerminalFd(fd_);
  if (!ApplySettings() || !ApplyRs485()) {
    Close();
    return false;
  }
  RequestLowLatency();
  // What waited on the line before it was ours belongs to no exchange of ours.
  tcflush(fd_, TCIFLUSH);
  return true;
}

// One host per line: an advisory lock on the device, so that a second host (or a second
// line of this one) refuses it, and exclusive mode, so that other programs cannot open it
// (privileged ones still can; the lock holds for them too).
bool SerialPort::Claim() {
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error_number = errno;
    FailOpen(error_number == EWOULDBLOCK ? InUseText(path_, false)
                                         : "cannot lock the port: " + ErrnoText(error_number));
    return false;
  }
  exclusive_ = ioctl(fd_, TIOCEXCL) == 0;  // a tty without it (none known) is still locked
  return true;
}

bool SerialPort::ApplySettings() {
  termios current{};
  if (tcgetattr(fd_, &current) != 0) {
    const int error_number = errno;
    FailOpen(error_number == ENOTTY ? std::string("not a terminal")
                                    : "cannot read the line settings: " + ErrnoText(error_number));
    return false;
  }
  int data_bits = settings_.data_bits;
  int parity = settings_.parity;
  // A pseudo-terminal always carries 8-bit bytes without parity, and Linux refuses a later
  // request for anything else on it, so ask for what it keeps and say so once.
  if (is_pty_ && (data_bits != 8 || parity != 0)) {
    if (!pty_note_given_) Report(PseudoTerminalNote(path_, data_bits, parity));
    pty_note_given_ = true;
    data_bits = 8;
    parity = 0;
  }
  const termios wanted = *LineRequest(current, settings_.baud_rate, data_bits, parity);
  if (tcsetattr(fd_, TCSANOW, &wanted) != 0) {
    FailOpen("cannot apply the line settings: " + ErrnoText(errno));
    return false;
  }
  termios actual{};
  if (tcgetattr(fd_, &actual) != 0) {
    FailOpen("cannot read the line settings back: " + ErrnoText(errno));
    return false;
  }
  const std::string differences = DescribeDifferences(wanted, actual);
  if (!differences.empty()) {
    FailOpen("the driver did not keep the line settings: " + differences);
    return false;
  }
  return true;
}

// A pseudo-terminal has no RS-485 mode; it is used without, after a note. A real port that
// refuses the mode cannot drive the bus, except when the mode is to be off and the port has
// none at all.
bool SerialPort::ApplyRs485() {
  if (!settings_.rs485) return true;
  const serial_rs485 wanted = Rs485Request(*settings_.rs485);
  serial_rs485 kept = wanted;  // the kernel hands back the settings it keeps
  if (ioctl(fd_, TIOCSRS485, &kept) != 0) {
    const int error_number = errno;
    // ENOTTY: the driver has no RS-485 mode; ENOSYS: the kernel (or an emulator) does not
    // know the request at all. Either way the line is not in RS-485 mode.
    const bool has_no_mode = error_number == ENOTTY || error_number == ENOSYS;
    if (!settings_.rs485->enabled && has_no_mode) return true;
    if (is_pty_) {
      if (!rs485_note_given_) {
        Report("serial port " + path_ + " is a pseudo-terminal, which has no RS-485 mode (" +
               ErrnoText(error_number) + "); it is used without");
      }
      rs485_note_given_ = true;
      return true;
    }
    FailOpen(std::string(settings_.rs485->enabled ? "cannot switch RS-485 mode on: "
                                                  : "cannot switch RS-485 mode off: ") +
             ErrnoText(error_number));
    return false;
  }
  const std::string differences = DescribeRs485Differences(wanted, kept);
  if (!differences.empty()) {
    FailOpen("the driver did not keep the RS-485 settings: " + differences);
    return false;
  }
  if (!rs485_note_given_ && (kept.delay_rts_before_send != wanted.delay_rts_before_send ||
                             kept.delay_rts_after_send != wanted.delay_rts_after_send)) {
    Report("serial port " + path_ + ": the driver keeps RS-485 delays of " +
           std::to_string(kept.delay_rts_before_send) + " ms before and " +
           std::to_string(kept.delay_rts_after_send) + " ms after send instead of " +
           std::to_string(wanted.delay_rts_before_send) + " and " +
           std::to_string(wanted.delay_rts_after_send) + " ms");
    rs485_note_given_ = true;
  }
  return true;
}

// Low latency makes a USB serial adapter hand over bytes at once instead of after its timer.
// Drivers without it (pseudo-terminals, many adapters) refuse the request; that is fine.
void SerialPort::RequestLowLatency() {
  serial_struct serial{};
  if (ioctl(fd_, TIOCGSERIAL, &serial) != 0) return;
  const unsigned int flags = static_cast<unsigned int>(serial.flags);
  if ((flags & ASYNC_LOW_LATENCY) != 0) return;
  serial.flags = static_cast<int>(flags | ASYNC_LOW_LATENCY);
  (void)ioctl(fd_, TIOCSSERIAL, &serial);
}

bool SerialPort::Write(const unsigned char* data, unsigned int len) {
  if (fd_ < 0) {
    last_error_ = "serial port " + path_ + ": not open";
    return false;
  }
  if (len == 0) return true;
  if (data == nullptr) {
    last_error_ = "serial port " + path_ + ": no bytes given to write";
    return false;
  }
  // The echo of an earlier write that never came back whole is not awaited any longer.
  echo_.Forget();
  size_t done = 0;
  // The stall limit counts from the last progress; the clock is read only once the line
  // stops taking bytes, which a frame that goes out whole never does.
  std::optional<Clock::time_point> deadline;
  while (done < len) {
    const ssize_t written = ::write(fd_, data + done, len - done);
    if (written > 0) {
      if (settings_.discard_echo) echo_.Expect(data + done, static_cast<size_t>(written));
      done += static_cast<size_t>(written);
      deadline.reset();
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!deadline) deadline = Clock::now() + write_stall_limit_;
      if (!WaitWritable(*deadline)) return false;
      continue;
    }
    Vanish(written < 0 ? ErrnoText(errno) : std::string("the line took no bytes"));
    return false;
  }
  stall_reported_ = false;
  return true;
}

// Waits until the line takes bytes again; false when it stalled past the deadline or vanished.
bool SerialPort::WaitWritable(Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd_, POLLOUT, 0};
    const int ready = poll(&entry, 1, MillisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      Vanish("cannot wait for the line: " + ErrnoText(errno));
      return false;
    }
    if (ready > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      Vanish("the line hung up");
      return false;
    }
    if (ready > 0) return true;
    if (MillisecondsUntil(deadline) > 0) continue;
    last_error_ = "serial port " + path_ + ": write stalled, the line took no bytes for " +
                  std::to_string(write_stall_limit_.count()) + " ms";
    if (!stall_reported_) Report(last_error_);
    stall_reported_ = true;
    return false;
  }
}

void SerialPort::SetWriteStallLimit(std::chrono::milliseconds limit) {
  // Bounded, so that adding it to the clock cannot overflow.
  write_stall_limit_ = std::clamp(limit, std::chrono::milliseconds(0),
                                  std::chrono::milliseconds(std::chrono::hours(1)));
}

void SerialPort::DiscardInput() {
  if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
  echo_.Clear();
}

ReadResult SerialPort::Read(unsigned char* buf, size_t cap) {
  if (fd_ < 0) return {ReadResult::Status::kVanished, 0};
  if (buf == nullptr || cap == 0) return {ReadResult::Status::kNothing, 0};
  if (echo_.HasBytesToHand()) return {ReadResult::Status::kData, echo_.HandOut(buf, cap)};
  for (;;) {
    const ssize_t got = ::read(fd_, buf, cap);
    if (got > 0) {
      bytes_read_ += static_cast<std::uint64_t>(got);
      const size_t kept = echo_.Filter(buf, static_cast<size_t>(got), cap);
      if (kept > 0) return {ReadResult::Status::kData, kept};
      continue;  // all of it was (so far) echo; more may be waiting already
    }
    if (got == 0) {
      if (!HasHungUp(fd_)) return {ReadResult::Status::kNothing, 0};
      Vanish("the line hung up");
      return {ReadResult::Status::kVanished, 0};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadResult::Status::kNothing, 0};
    Vanish(ErrnoText(errno));
    return {ReadResult::Status::kVanished, 0};
  }
}

void SerialPort::FailOpen(const std::string& reason) {
  last_error_ = "serial port " + path_ + ": " + reason;
  if (!outage_reported_) Report(last_error_);
  outage_reported_ = true;
}

void SerialPort::Vanish(const std::string& reason) {
  last_error_ = "serial port " + path_ + " vanished: " + reason;
  Close();
  if (!outage_reported_) Report(last_error_ + "; it is reopened on the next round");
  outage_reported_ = true;
}

void SerialPort::Report(const std::string& message) {
  if (reporter_) reporter_(message);
}
