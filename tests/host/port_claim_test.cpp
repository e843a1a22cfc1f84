// One host per line: a port is claimed when it opens, a second claim (from this process or
// another) is refused naming the holder, the same line under another spelling is the same
// line, input that waited before the port opened is dropped, and the claim ends with the
// port: the next host, unprivileged, opens it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pty_slave.h"
#include "serial_port.h"
#include "temp_dir.h"
#include "unprivileged_open.h"

namespace {

TEST(PortClaim, ASecondClaimIsRefusedNamingTheHolderWhateverTheSpelling) {
  PtySlave pty;
  ASSERT_TRUE(pty.Ok());
  TempDir dir;
  const std::string link = dir.File("line");
  ASSERT_EQ(symlink(pty.Slave().c_str(), link.c_str()), 0);
  std::string doubled = pty.Slave();
  doubled.insert(doubled.find('/', 1), "/");  // "/dev//pts/N"

  SerialPort first(pty.Slave(), LineSettings(9600, 8, 0), nullptr);
  ASSERT_TRUE(first.Open()) << first.LastError();
  const std::string holder = "in use by ";
  const std::string pid = "(pid " + std::to_string(getpid()) + ")";
  for (const std::string& spelling : {pty.Slave(), link, doubled}) {
    SerialPort second(spelling, LineSettings(9600, 8, 0), nullptr);
    EXPECT_FALSE(second.Open()) << spelling;
    EXPECT_NE(second.LastError().find(holder), std::string::npos) << second.LastError();
    EXPECT_NE(second.LastError().find(pid), std::string::npos) << second.LastError();
  }
  first.Close();
  SerialPort after(link, LineSettings(9600, 8, 0), nullptr);
  EXPECT_TRUE(after.Open()) << "free again once closed: " << after.LastError();
}

TEST(PortClaim, TheSameLineHasOneIdentityWhateverTheSpelling) {
  PtySlave pty, other;
  ASSERT_TRUE(pty.Ok() && other.Ok());
  TempDir dir;
  const std::string link = dir.File("line");
  ASSERT_EQ(symlink(pty.Slave().c_str(), link.c_str()), 0);
  std::string doubled = pty.Slave();
  doubled.insert(doubled.find('/', 1), "/");
  EXPECT_EQ(PortIdentity(link), PortIdentity(pty.Slave()));
  EXPECT_EQ(PortIdentity(doubled), PortIdentity(pty.Slave()));
  EXPECT_NE(PortIdentity(other.Slave()), PortIdentity(pty.Slave()));
  EXPECT_EQ(PortIdentity(dir.File("missing/../absent")), PortIdentity(dir.File("absent")))
      << "a port not there yet is known by its plain path";
}

TEST(PortClaim, InputThatWaitedBeforeThePortOpenedIsDropped) {
  PtySlave pty;
  ASSERT_TRUE(pty.Ok());
  // Someone else had the line open, and the device sent meanwhile.
  const int earlier = open(pty.Slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(earlier, 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(earlier, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(earlier, TCSANOW, &raw), 0);
  ASSERT_EQ(write(pty.Master(), "stale", 5), 5);
  pollfd entry{earlier, POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 5000), 1) << "the bytes reached the line";
  SerialPort port(pty.Slave(), LineSettings(9600, 8, 0), nullptr);
  ASSERT_TRUE(port.Open()) << port.LastError();
  close(earlier);
  unsigned char buf[16];
  EXPECT_EQ(port.Read(buf, sizeof(buf)).status, ReadResult::Status::kNothing);
  ASSERT_EQ(write(pty.Master(), "new", 3), 3);
  ReadResult got;
  for (int i = 0; i < 500 && got.status != ReadResult::Status::kData; ++i) {
    got = port.Read(buf, sizeof(buf));
    if (got.status != ReadResult::Status::kData) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ASSERT_EQ(got.status, ReadResult::Status::kData);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got.count), "new");
}

// On a pseudo-terminal (the simulator, a serial-over-LAN redirector) the exclusive mode
// outlives the descriptor that set it; left set, it refuses the next unprivileged host.
TEST(PortClaim, TheNextUnprivilegedHostOpensTheLineOnceThePortClosed) {
  PtySlave pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_EQ(chmod(pty.Slave().c_str(), 0666), 0) << "any user may open it but for the claim";
  SerialPort port(pty.Slave(), LineSettings(9600, 8, 0), nullptr);
  ASSERT_TRUE(port.Open()) << port.LastError();
  EXPECT_EQ(UnprivilegedOpen(pty.Slave()), std::strerror(EBUSY)) << "exclusive while it is open";
  port.Close();
  EXPECT_EQ(UnprivilegedOpen(pty.Slave()), "opened") << "a second run works";

  ASSERT_TRUE(port.Open()) << "and the port opens again: " << port.LastError();
  EXPECT_EQ(UnprivilegedOpen(pty.Slave()), std::strerror(EBUSY));
}

TEST(PortClaim, TheExclusiveModeReadsBackClearAfterClose) {
  PtySlave pty;
  ASSERT_TRUE(pty.Ok());
  const auto exclusive = [&](int& mode) {
    const int fd = open(pty.Slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool read_back = ioctl(fd, TIOCGEXCL, &mode) == 0;
    close(fd);
    return read_back;
  };
  if (getuid() != 0) GTEST_SKIP() << "only root opens a line held exclusively to read its mode";
  int mode = -1;
  if (!exclusive(mode)) GTEST_SKIP() << "TIOCGEXCL cannot be read here (an emulator)";
  EXPECT_EQ(mode, 0);
  {
    SerialPort port(pty.Slave(), LineSettings(9600, 8, 0), nullptr);
    ASSERT_TRUE(port.Open()) << port.LastError();
    ASSERT_TRUE(exclusive(mode));
    EXPECT_EQ(mode, 1) << "claimed while open";
  }
  ASSERT_TRUE(exclusive(mode));
  EXPECT_EQ(mode, 0) << "cleared when the port went";
}

// Exclusive mode set by a program that keeps no lock (or left by one that was killed):
// the refusal says that no holder was found rather than naming none.
TEST(PortClaim, ALineHeldExclusivelyWithoutALockSaysNoHolderWasFound) {
  PtySlave pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_EQ(chmod(pty.Slave().c_str(), 0666), 0);
  const int other = open(pty.Slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
  const std::string said = AsUnprivileged([&] {
    SerialPort port(pty.Slave(), LineSettings(9600, 8, 0), nullptr);
    return port.Open() ? std::string("opened") : port.LastError();
  });
  EXPECT_EQ(said, "serial port " + pty.Slave() +
                      ": in use (opened exclusively; no process holding it was found)");
  ioctl(other, TIOCNXCL);
  close(other);
}

}  // namespace
