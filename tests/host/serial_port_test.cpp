/*
 * Drives a SerialPort against pseudo-terminals, plain files and /dev/ptmx, and checks both its
 * return values and the messages it reports. In the fixture tests the port opens the slave end by
 * path, while the test holds the master end and plays the device: it sends bytes, reads what the
 * port wrote, stalls the line or closes it. Messages reach a vector through a callback, so a test
 * can check that repeated failures give one message and not one per call. Waits on the other end
 * are short polls inside loops with a deadline, because both ends are non-blocking. The
 * parameterized suites reuse the same fixture for line settings, hang-ups, RS-485 and echo
 * removal.
 */
#include "serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// Safety bound for every wait on the other end; never reached when the code works.
constexpr auto kSafetyBound = std::chrono::seconds(10);

// A pseudo-terminal made for one test: the test holds the master, the port opens the slave.
class PtyPair {
 public:
  // Each early return leaves slave_path_ empty, which is how Ok() learns of the failure; a
  // constructor cannot return a status. A master opened before the failure is still closed by the
  // destructor.
  PtyPair() {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process,
    // where a hang-up on it could raise SIGHUP.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave cannot be opened until the master has been granted and unlocked, so both calls
    // come before the path is asked for.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) return;
    slave_path_ = name;
    // Send, Receive and Drain rely on a non-blocking master: a blocking read or write could sleep
    // past the deadline that their loops check, and Drain would never see its end.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PtyPair() { CloseMaster(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool Ok() const { return master_ >= 0 && !slave_path_.empty(); }
  const std::string& SlavePath() const { return slave_path_; }
  int Master() const { return master_; }
  // Closing the master hangs up the slave, which is how the tests make a line vanish. Setting -1
  // lets the destructor run after an explicit call without closing a descriptor number that may by
  // then belong to something else.
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // Writes every byte into the master, as the field device would send them.
  bool Send(const Bytes& bytes) {
    // A write may take only part of the buffer when the terminal is nearly full, so done marks
    // where the next one continues. With 256 bytes and a first write of 100, the second starts at
    // offset 100 and offers 156.
    size_t done = 0;
    const auto deadline = Clock::now() + kSafetyBound;
    while (done < bytes.size() && Clock::now() < deadline) {
      const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
      // errno is tested straight after the write, before WaitFor calls poll, which may change it.
      // EAGAIN means a full buffer and EINTR a signal; both are retried, other errors end the
      // transfer.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n <= 0) WaitFor(master_, POLLOUT);
    }
    return done == bytes.size();
  }

  // Reads from the master until `count` bytes came or the safety bound passed.
  Bytes Receive(size_t count, std::chrono::milliseconds pause_per_chunk = {}, size_t chunk = 4096) {
    // The reads are not cut to the count still wanted, so the result may be longer than count.
    // Callers compare the whole result, and surplus bytes that came with the last read show up as
    // a mismatch. On a timeout the result is simply shorter.
    Bytes got;
    std::vector<unsigned char> buf(chunk);
    const auto deadline = Clock::now() + kSafetyBound;
    while (got.size() < count && Clock::now() < deadline) {
      const ssize_t n = read(master_, buf.data(), buf.size());
      if (n > 0) {
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        // The pause after each chunk makes the master a slow reader, so that the terminal fills up
        // and the writer at the other end has to wait for room.
        if (pause_per_chunk.count() > 0) std::this_thread::sleep_for(pause_per_chunk);
      } else {
        WaitFor(master_, POLLIN);
      }
    }
    return got;
  }

  // Empties what the port wrote so far.
  void Drain() {
    unsigned char buf[4096];
    // Ends when read returns -1 with the buffer empty, which needs the non-blocking master. It
    // takes only what is queued at this moment and does not wait for more.
    while (read(master_, buf, sizeof buf) > 0) {
    }
  }

  // Waits at most 100 ms and returns nothing: callers loop, try their read or write again and
  // check their own deadline. A timeout, a signal and a hang-up therefore need no separate
  // handling here.
  static void WaitFor(int fd, short events) {
    pollfd entry{fd, events, 0};
    poll(&entry, 1, 100);
  }

 private:
  int master_ = -1;
  std::string slave_path_;
};

Bytes AllByteValues() {
  Bytes bytes(256);
  // The size of 256 makes the index run from 0 to 255, so the cast to unsigned char loses nothing
  // and each value occurs exactly once.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
  return bytes;
}

// Bytes whose order shows: a simple generator with a long period.
Bytes Pattern(size_t count) {
  Bytes bytes(count);
  uint32_t state = 12345;
  for (unsigned char& b : bytes) {
    // Unsigned 32-bit arithmetic wraps by definition, so the sequence is the same on each run. The
    // first step turns 12345 into 3554416254, whose bits 16 to 23 give the byte 0xDC. The low bits
    // of such a generator repeat after few steps, so the byte is taken from higher up.
    state = state * 1103515245u + 12345u;
    b = static_cast<unsigned char>(state >> 16);
  }
  return bytes;
}

// Reads from the port until `count` bytes came, the line vanished or the safety bound passed.
Bytes ReceiveFromPort(SerialPort& port, size_t count) {
  Bytes got;
  unsigned char buf[512];
  const auto deadline = Clock::now() + kSafetyBound;
  // IsOpen() is part of the condition because a vanished line closes the port; without it the loop
  // would go on until the safety bound. The caller sees a short result in that case.
  while (got.size() < count && Clock::now() < deadline && port.IsOpen()) {
    const ReadResult result = port.Read(buf, sizeof buf);
    if (result.status == ReadResult::Status::kData) {
      got.insert(got.end(), buf, buf + result.count);
    } else {
      // Reached for kNothing and also for kVanished. In the latter case Fd() is -1, which poll
      // ignores, so the wait just runs out its 100 ms before the loop condition ends the loop.
      PtyPair::WaitFor(port.Fd(), POLLIN);
    }
  }
  return got;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class SerialPortOnPty : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the slave
  // path without checking it again.
  void SetUp() override { ASSERT_TRUE(pty_.Ok()) << "cannot make a pseudo-terminal"; }

  std::unique_ptr<SerialPort> MakePort(LineSettings settings = {9600, 8, 0}) {
    return MakePortAt(pty_.SlavePath(), settings);
  }
  // The callback keeps a pointer to the fixture, so a port must not outlive it. The tests hold
  // their port in a local variable, which is destroyed before the fixture and its message list.
  std::unique_ptr<SerialPort> MakePortAt(const std::string& path, LineSettings settings) {
    return std::make_unique<SerialPort>(
        path, settings, [this](const std::string& message) { messages_.push_back(message); });
  }

  PtyPair pty_;
  std::vector<std::string> messages_;
};

// note_expected says whether opening must report that the pseudo-terminal could not keep the
// settings. In the cases below, 7 data bits or a parity other than 0 bring the note, while 8 data
// bits with parity 0 do not.
struct PtySettingsCase {
  LineSettings settings;
  bool note_expected;
};

// GoogleTest finds this overload through the argument's type and uses it to describe the parameter
// of a failing case; without it, it would fall back to printing the raw bytes of the struct.
void PrintTo(const PtySettingsCase& c, std::ostream* os) {
  *os << c.settings.baud_rate << " baud, " << c.settings.data_bits << " data bits, parity "
      << c.settings.parity;
}

class PtySettings : public SerialPortOnPty,
                    public ::testing::WithParamInterface<PtySettingsCase> {};

TEST_P(PtySettings, OpensRawNonBlockingAndNotesWhatThePtyCannotKeep) {
  const PtySettingsCase& c = GetParam();
  auto port = MakePort(c.settings);
  ASSERT_TRUE(port->Open()) << port->LastError();
  EXPECT_TRUE(port->IsOpen());
  EXPECT_TRUE(port->IsPseudoTerminal());
  // The count is asserted, not just expected, because the lines below index messages_[0], which
  // must not happen on an empty vector.
  ASSERT_EQ(messages_.size(), c.note_expected ? 1u : 0u);
  if (c.note_expected) {
    EXPECT_TRUE(Contains(messages_[0], pty_.SlavePath()));
    EXPECT_TRUE(Contains(messages_[0], "pseudo-terminal"));
  }

  termios t{};
  // Reads the settings back through the port's own descriptor, so the checks see what the terminal
  // driver really kept and not what the port asked for.
  ASSERT_EQ(tcgetattr(port->Fd(), &t), 0);
  // With ICANON set, input would wait for a line end; ECHO would send received bytes back, and
  // ISIG would turn bytes such as ^C into signals. The input flags below would swallow XON and
  // XOFF, rewrite CR and LF or strip the eighth bit.
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  // CLOCAL makes the driver ignore the modem control lines, and CREAD enables the receiver.
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
  EXPECT_EQ(t.c_cflag & (CRTSCTS | CSTOPB), 0u);
  // VMIN and VTIME both at 0 mean that a read neither waits for a minimum number of bytes nor for
  // a timer.
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  const int flags = fcntl(port->Fd(), F_GETFL);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  // Close-on-exec belongs to the descriptor, not to the open file, so it is read with F_GETFD
  // while O_NONBLOCK above comes from F_GETFL.
  EXPECT_NE(fcntl(port->Fd(), F_GETFD) & FD_CLOEXEC, 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, PtySettings,
                         ::testing::Values(PtySettingsCase{{9600, 7, 2}, true},
                                           PtySettingsCase{{19200, 7, 1}, true},
                                           PtySettingsCase{{115200, 8, 2}, true},
                                           PtySettingsCase{{9600, 8, 0}, false}));

// Uses 7 data bits with parity 2 because that combination brings the note. One message after two
// real opens shows that the port remembers the note across Close().
TEST_F(SerialPortOnPty, ReopensTheSamePtyAndGivesTheNoteOnlyOnce) {
  auto port = MakePort({9600, 7, 2});
  ASSERT_TRUE(port->Open()) << port->LastError();
  const int fd = port->Fd();
  EXPECT_TRUE(port->Open());
  EXPECT_EQ(port->Fd(), fd) << "Open() on an open port must keep it";
  port->Close();
  EXPECT_FALSE(port->IsOpen());
  EXPECT_EQ(port->Fd(), -1);
  ASSERT_TRUE(port->Open()) << port->LastError();
  EXPECT_EQ(messages_.size(), 1u);
}

TEST_F(SerialPortOnPty, RawModePassesEveryByteValueUnchangedBothWays) {
  // The port asks for 7 data bits, yet values from 0x80 to 0xFF must pass too: the pseudo-terminal
  // does not keep that setting, and the port must not mask the bytes itself.
  auto port = MakePort({9600, 7, 2});
  ASSERT_TRUE(port->Open()) << port->LastError();
  const Bytes bytes = AllByteValues();  // CR, LF, ^C, ^D, XON, XOFF and DEL among them

  ASSERT_TRUE(pty_.Send(bytes));
  EXPECT_EQ(ReceiveFromPort(*port, bytes.size()), bytes);

  ASSERT_TRUE(port->Write(bytes.data(), static_cast<unsigned int>(bytes.size())));
  EXPECT_EQ(pty_.Receive(bytes.size()), bytes);
}

TEST_F(SerialPortOnPty, LargeWriteArrivesWholeAndInOrderWhileDrainedSlowly) {
  auto port = MakePort();
  ASSERT_TRUE(port->Open()) << port->LastError();
  const Bytes sent = Pattern(64 * 1024);
  Bytes received;
  // The drainer must run beside Write, which cannot finish until the master makes room. At 1024
  // bytes per read at most, 64 KiB takes at least 64 reads with 2 ms pauses, so the writer is held
  // up for a good part of the transfer.
  std::thread drainer(
      [&] { received = pty_.Receive(sent.size(), std::chrono::milliseconds(2), 1024); });
  const bool written = port->Write(sent.data(), static_cast<unsigned int>(sent.size()));
  // The join comes before any check: received belongs to the thread until then, and leaving the
  // test with the thread still joinable would terminate the process.
  drainer.join();
  EXPECT_TRUE(written) << port->LastError();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "bytes arrived changed or out of order";
  EXPECT_TRUE(messages_.empty());
}

TEST_F(SerialPortOnPty, WriteToAStalledLineFailsAfterTheLimitReportedOnceAndKeepsThePort) {
  auto port = MakePort();
  ASSERT_TRUE(port->Open()) << port->LastError();
  // Nobody reads the master in this test, so the limit alone ends the writes; 100 ms keeps the
  // test short.
  port->SetWriteStallLimit(std::chrono::milliseconds(100));
  const Bytes big = Pattern(1024 * 1024);  // far more than the pty buffers hold

  EXPECT_FALSE(port->Write(big.data(), static_cast<unsigned int>(big.size())));
  // The second write meets a line that is still full and must fail as well, but adds no message,
  // since it is the same stall.
  EXPECT_FALSE(port->Write(big.data(), static_cast<unsigned int>(big.size())));
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(Contains(messages_[0], "stalled"));
  EXPECT_TRUE(port->IsOpen()) << "a full line is not a vanished one";

  // Making room is all that is needed: the next write must succeed on the same open port, without
  // a Close() and Open() in between.
  pty_.Drain();
  const Bytes small = {0x01, 0x02, 0x03};
  EXPECT_TRUE(port->Write(small.data(), static_cast<unsigned int>(small.size())));
}

TEST_F(SerialPortOnPty, DiscardInputDropsBytesThatArrivedBefore) {
  auto port = MakePort();
  ASSERT_TRUE(port->Open()) << port->LastError();
  ASSERT_TRUE(pty_.Send({'s', 't', 'a', 'l', 'e'}));
  pollfd entry{port->Fd(), POLLIN, 0};
  // Proves that the bytes have reached the port's side before they are discarded. Otherwise
  // DiscardInput() could run on an empty queue and the stale bytes would turn up in a later read.
  ASSERT_EQ(poll(&entry, 1, 5000), 1) << "the stale bytes never arrived";

  port->DiscardInput();
  unsigned char buf[64];
  EXPECT_EQ(port->Read(buf, sizeof buf).status, ReadResult::Status::kNothing);

  ASSERT_TRUE(pty_.Send({'n', 'e', 'w'}));
  EXPECT_EQ(ReceiveFromPort(*port, 3), (Bytes{'n', 'e', 'w'}));
  EXPECT_TRUE(port->IsOpen()) << "an empty read is not a hang-up";
}

// Selects which call is the first to meet the hang-up, since reading and writing must each detect
// it on their own.
enum class FirstUse { kRead, kWrite };

class VanishedLine : public SerialPortOnPty, public ::testing::WithParamInterface<FirstUse> {};

TEST_P(VanishedLine, IsReportedOnceAndClosesThePort) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  // The port opens the slave through a symbolic link, so the test decides what the port's path
  // leads to, independent of the number the system gave the pseudo-terminal.
  const std::string link = dir.File("ttyField");
  ASSERT_EQ(symlink(pty_.SlavePath().c_str(), link.c_str()), 0);
  auto port = MakePortAt(link, {9600, 8, 0});
  ASSERT_TRUE(port->Open()) << port->LastError();
  pty_.CloseMaster();
  // The pseudo-terminal's number is free again and a test running beside this one may get
  // it; the link goes with it, so that the retries below cannot open that one.
  ASSERT_EQ(unlink(link.c_str()), 0);

  unsigned char buf[16] = {0x55};
  if (GetParam() == FirstUse::kRead) {
    EXPECT_EQ(port->Read(buf, sizeof buf).status, ReadResult::Status::kVanished);
  } else {
    EXPECT_FALSE(port->Write(buf, 1));
  }
  EXPECT_FALSE(port->IsOpen());
  EXPECT_EQ(port->Fd(), -1);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(Contains(messages_[0], link));
  EXPECT_TRUE(Contains(messages_[0], "vanished"));

  // The port is closed by now, so these calls must go on answering as for a vanished line, and
  // neither they nor the failed retries may report the same outage again.
  EXPECT_EQ(port->Read(buf, sizeof buf).status, ReadResult::Status::kVanished);
  EXPECT_FALSE(port->Write(buf, 1));
  for (int retry = 0; retry < 3; ++retry) EXPECT_FALSE(port->Open());
  EXPECT_EQ(messages_.size(), 1u) << "one outage, one message";
}

INSTANTIATE_TEST_SUITE_P(FirstUse, VanishedLine,
                         ::testing::Values(FirstUse::kRead, FirstUse::kWrite),
                         [](const ::testing::TestParamInfo<FirstUse>& param_info) {
                           // The returned text becomes part of the test's name, so it must be
                           // unique within the suite and hold only letters, digits and
                           // underscores.
                           return param_info.param == FirstUse::kRead ? "Read" : "Write";
                         });

TEST_F(SerialPortOnPty, ComesBackThroughTheSamePathWithOneLine) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string link = dir.File("ttyField");
  ASSERT_EQ(symlink(pty_.SlavePath().c_str(), link.c_str()), 0);
  auto port = MakePortAt(link, {9600, 8, 0});
  ASSERT_TRUE(port->Open()) << port->LastError();

  pty_.CloseMaster();
  ASSERT_EQ(unlink(link.c_str()), 0);  // the freed pseudo-terminal may go to another test
  unsigned char buf[16];
  // The port learns of the hang-up only when it is used. This read makes it close the old
  // descriptor; without it the later Open() would find the port still open and keep the dead line.
  ASSERT_EQ(port->Read(buf, sizeof buf).status, ReadResult::Status::kVanished);
  for (int retry = 0; retry < 3; ++retry) EXPECT_FALSE(port->Open());
  ASSERT_EQ(messages_.size(), 1u);

  PtyPair replacement;
  ASSERT_TRUE(replacement.Ok());
  // The link can be made again only because it was removed above; symlink fails when the name
  // exists. The port keeps its path and now reaches another pseudo-terminal through it.
  ASSERT_EQ(symlink(replacement.SlavePath().c_str(), link.c_str()), 0);
  ASSERT_TRUE(port->Open()) << port->LastError();
  // Opening once more on an open port must add nothing, so the count of 2 stands for one outage
  // message and one recovery message, in that order.
  ASSERT_TRUE(port->Open());
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_TRUE(Contains(messages_[1], link));
  EXPECT_TRUE(Contains(messages_[1], "open again"));

  const Bytes hello = {'h', 'i'};
  ASSERT_TRUE(port->Write(hello.data(), 2));
  EXPECT_EQ(replacement.Receive(2), hello);
}

TEST(SerialPort, MissingPathIsReportedOnceWithPathAndReason) {
  std::vector<std::string> messages;
  const std::string path = "/nonexistent-hostio-dir/ttyS9";
  SerialPort port(path, {9600, 7, 2}, [&](const std::string& m) { messages.push_back(m); });
  // Four failed attempts must leave a single message, and LastError() must still hold that same
  // text after the last of them.
  for (int retry = 0; retry < 4; ++retry) EXPECT_FALSE(port.Open());
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.Fd(), -1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(Contains(messages[0], path));
  EXPECT_TRUE(Contains(messages[0], std::strerror(ENOENT)));
  EXPECT_EQ(port.LastError(), messages[0]);
  EXPECT_TRUE(port.Missing()) << "nothing is there: it may still appear";
}

// Only a path with nothing at it is a port that may still appear; anything else there
// that cannot be opened as a line is a mistake to be told at start.
TEST(SerialPort, IsMissingOnlyWhenNothingIsAtThePath) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  std::fclose(std::fopen(dir.File("plain-file").c_str(), "w"));
  // The link's target is never created, so the name exists in the folder but opening it finds
  // nothing. This must count as missing just like an absent name.
  ASSERT_EQ(symlink(dir.File("gone").c_str(), dir.File("dangling").c_str()), 0);
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);
  // In "plain-file/ttyS0" a file stands where a folder is needed, so the open fails with ENOTDIR
  // and not ENOENT; it still counts as missing because nothing can be at that path. The last two
  // entries exist but are no terminals.
  const struct {
    const char* name;
    bool missing;
  } cases[] = {{"absent", true},
               {"dangling", true},
               {"plain-file/ttyS0", true},
               {"plain-file", false},
               {"folder", false}};
  for (const auto& c : cases) {
    // The port is given no report function here, so it must cope with a null one while it fails to
    // open; the reason is then taken from LastError().
    SerialPort port(dir.File(c.name), {9600, 7, 2}, nullptr);
    EXPECT_FALSE(port.Open()) << c.name;
    EXPECT_EQ(port.Missing(), c.missing) << c.name << ": " << port.LastError();
  }
}

TEST(SerialPort, AFileThatIsNotATerminalIsAnError) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string path = dir.File("plain-file");
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  std::vector<std::string> messages;
  SerialPort port(path, {9600, 7, 2}, [&](const std::string& m) { messages.push_back(m); });
  EXPECT_FALSE(port.Open());
  EXPECT_FALSE(port.IsOpen());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(Contains(messages[0], path));
  EXPECT_TRUE(Contains(messages[0], "not a terminal"));
  EXPECT_FALSE(port.Missing());
}

struct BadSettingsCase {
  LineSettings settings;
  const char* message_part;
};

void PrintTo(const BadSettingsCase& c, std::ostream* os) {
  *os << c.settings.baud_rate << " baud, " << c.settings.data_bits << " data bits, parity "
      << c.settings.parity;
  // The RS-485 part is optional in the settings and may be dereferenced only after this test.
  if (c.settings.rs485) {
    const Rs485Settings& r = *c.settings.rs485;
    *os << ", RS-485 RTS " << r.rts_on_send << "/" << r.rts_after_send << ", delays "
        << r.delay_before_send_ms << "/" << r.delay_after_send_ms << " ms";
  }
}

// 9600 8N1 with an RS-485 block: RTS high on send, low after it, then the changes given.
LineSettings WithRs485(int delay_before_ms, int delay_after_ms, bool rts_after_send = false) {
  // The fields not set here keep the defaults of Rs485Settings, including enabled, which the
  // /dev/ptmx test relies on to have the mode asked for. With rts_after_send true, RTS has the
  // same level during and after sending, which the port must refuse.
  LineSettings settings{9600, 8, 0};
  Rs485Settings rs485;
  rs485.delay_before_send_ms = delay_before_ms;
  rs485.delay_after_send_ms = delay_after_ms;
  rs485.rts_after_send = rts_after_send;
  settings.rs485 = rs485;
  return settings;
}

class BadSettings : public SerialPortOnPty,
                    public ::testing::WithParamInterface<BadSettingsCase> {};

// The pseudo-terminal itself could be opened, so the failure comes from the settings alone. The
// second Open() checks that a lasting error is reported once, and the path in the message tells
// which port is meant.
TEST_P(BadSettings, AreAClearErrorAndLeaveThePortClosed) {
  const BadSettingsCase& c = GetParam();
  auto port = MakePort(c.settings);
  EXPECT_FALSE(port->Open());
  EXPECT_FALSE(port->Open());
  EXPECT_FALSE(port->IsOpen());
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(Contains(messages_[0], pty_.SlavePath()));
  EXPECT_TRUE(Contains(messages_[0], c.message_part)) << messages_[0];
}

// The values lie just outside what is accepted or are plainly impossible: 4 and 9 data bits,
// parity -1 and 3, delays of 101 and -1 ms. The last case has valid delays and fails only because
// of the equal RTS levels.
INSTANTIATE_TEST_SUITE_P(Settings, BadSettings,
                         ::testing::Values(BadSettingsCase{{12345, 8, 0}, "baud rate 12345"},
                                           BadSettingsCase{{0, 8, 0}, "baud rate 0"},
                                           BadSettingsCase{{-9600, 8, 0}, "baud rate -9600"},
                                           BadSettingsCase{{9600, 4, 0}, "data bits 4"},
                                           BadSettingsCase{{9600, 9, 0}, "data bits 9"},
                                           BadSettingsCase{{9600, 8, 3}, "parity 3"},
                                           BadSettingsCase{{9600, 8, -1}, "parity -1"},
                                           BadSettingsCase{WithRs485(101, 0), "before send 101"},
                                           BadSettingsCase{WithRs485(-1, 0), "before send -1"},
                                           BadSettingsCase{WithRs485(0, 101), "after send 101"},
                                           BadSettingsCase{WithRs485(0, -5), "after send -5"},
                                           BadSettingsCase{WithRs485(0, 0, true),
                                                           "never turn around"}));

// RS-485 mode, asked of a pseudo-terminal: it has none, so the port opens without it and
// says so once; a request to switch the mode off needs no note.
class PtyRs485 : public SerialPortOnPty, public ::testing::WithParamInterface<bool> {};

TEST_P(PtyRs485, OpensWithANoteOnlyWhenTheModeIsWanted) {
  const bool enabled = GetParam();
  // Uses the longest delay allowed, so the test also shows that the limit itself is accepted,
  // while BadSettings covers 101 as refused.
  LineSettings settings = WithRs485(Rs485Settings::kMaxDelayMs, 0);
  settings.rs485->enabled = enabled;
  auto port = MakePort(settings);
  ASSERT_TRUE(port->Open()) << port->LastError();
  // Closing and opening again before the count is checked shows that the note is not repeated on
  // each open.
  port->Close();
  ASSERT_TRUE(port->Open()) << port->LastError();
  ASSERT_EQ(messages_.size(), enabled ? 1u : 0u);
  if (enabled) {
    EXPECT_TRUE(Contains(messages_[0], pty_.SlavePath()));
    EXPECT_TRUE(Contains(messages_[0], "no RS-485 mode")) << messages_[0];
  }
  const Bytes hello = {'h', 'i'};
  ASSERT_TRUE(port->Write(hello.data(), 2));
  EXPECT_EQ(pty_.Receive(2), hello);
}

INSTANTIATE_TEST_SUITE_P(Mode, PtyRs485, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "On" : "Off";
                         });

// A terminal that is no pseudo-terminal slave and has no RS-485 mode, like a plain UART:
// the master side of a new pseudo-terminal, opened through /dev/ptmx.
TEST(SerialPortRs485, ARealPortThatRefusesTheModeIsAnErrorNamingPathAndReason) {
  const std::string path = "/dev/ptmx";
  int refusal = 0;  // what the terminal answers an RS-485 request, asked directly
  {
    SerialPort probe(path, {9600, 8, 0}, nullptr);
    ASSERT_TRUE(probe.Open()) << probe.LastError();
    // Where the port takes this path for a pseudo-terminal it would open with a note instead of an
    // error, so the test has nothing to check and ends here.
    if (probe.IsPseudoTerminal()) GTEST_SKIP() << path << " is on a devpts file system here";
    serial_rs485 request{};
    request.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    ASSERT_NE(ioctl(probe.Fd(), TIOCSRS485, &request), 0);
    // errno is kept at once, before the probe is destroyed at the end of the block, since closing
    // may change it. Comparing with the kernel's own answer avoids fixing one error code in the
    // test.
    refusal = errno;
  }
  std::vector<std::string> messages;
  SerialPort port(path, WithRs485(0, 0), [&](const std::string& m) { messages.push_back(m); });
  EXPECT_FALSE(port.Open());
  EXPECT_FALSE(port.Open());
  EXPECT_FALSE(port.IsOpen());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(Contains(messages[0], path));
  EXPECT_TRUE(Contains(messages[0], "cannot switch RS-485 mode on"));
  EXPECT_TRUE(Contains(messages[0], std::strerror(refusal))) << messages[0];

  // Switching off a mode the port does not have is no error: the port is already so.
  LineSettings off = WithRs485(0, 0);
  off.rs485->enabled = false;
  SerialPort plain(path, off, [&](const std::string& m) { messages.push_back(m); });
  EXPECT_TRUE(plain.Open()) << plain.LastError();
  // Both ports report into the same vector, so a count that stays at 1 shows that the second one
  // added nothing.
  EXPECT_EQ(messages.size(), 1u);
}

// Echo on a 2-wire line: the test plays the adapter and the device on the master side.
struct EchoStep {
  enum Kind { kPortWrites, kLineSends } kind;
  Bytes bytes;
};

struct EchoCase {
  const char* name;
  bool discard_echo;
  std::vector<EchoStep> steps;
  Bytes delivered;       ///< what Read hands on, all reads together
  size_t dropped;        ///< bytes dropped as echo
  size_t pending_after;  ///< echo bytes still awaited at the end
  size_t read_size = 512;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

// The text passes through std::string, so a literal ends at its first NUL byte; the case that
// needs a NUL uses AllByteValues() instead.
Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Echo : public SerialPortOnPty, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(Echo, IsDroppedOnlyOnceItCameBackWhole) {
  const EchoCase& c = GetParam();
  LineSettings settings{9600, 8, 0};
  settings.discard_echo = c.discard_echo;
  auto port = MakePort(settings);
  ASSERT_TRUE(port->Open()) << port->LastError();

  Bytes delivered;
  size_t sent_by_line = 0;
  std::vector<unsigned char> buf(c.read_size);
  for (const EchoStep& step : c.steps) {
    if (step.kind == EchoStep::kPortWrites) {
      ASSERT_TRUE(port->Write(step.bytes.data(), static_cast<unsigned int>(step.bytes.size())));
      // Reading the request off the master shows that removing the echo does not alter what is
      // sent.
      ASSERT_EQ(pty_.Receive(step.bytes.size()), step.bytes) << "the request went out whole";
      continue;
    }
    ASSERT_TRUE(pty_.Send(step.bytes));
    sent_by_line += step.bytes.size();
    // Read until the port has taken every byte sent so far and has nothing more to hand
    // on, so that each step of the line arrives in reads of its own.
    const auto deadline = Clock::now() + kSafetyBound;
    // kNothing alone does not tell whether bytes are still under way or were taken in and held
    // back as possible echo. BytesRead() counts the held and dropped ones too, so the loop ends
    // only when nothing is handed on and the count has reached sent_by_line.
    for (;;) {
      const ReadResult result = port->Read(buf.data(), buf.size());
      ASSERT_NE(result.status, ReadResult::Status::kVanished);
      if (result.status == ReadResult::Status::kData) {
        ASSERT_GT(result.count, 0u) << "data without bytes";
        ASSERT_LE(result.count, buf.size());
        delivered.insert(delivered.end(), buf.begin(), buf.begin() + result.count);
        // Reading goes on after data without a look at the count, because held bytes may need
        // several reads. "@05R0XYZ" has 8 bytes and takes at least three reads through a buffer of
        // 3.
        continue;
      }
      if (port->BytesRead() >= sent_by_line) break;
      ASSERT_LT(Clock::now(), deadline) << "the line's bytes never reached the port";
      PtyPair::WaitFor(port->Fd(), POLLIN);
    }
  }
  EXPECT_EQ(port->BytesRead(), sent_by_line);
  EXPECT_EQ(delivered, c.delivered);
  EXPECT_EQ(port->EchoBytesDropped(), c.dropped);
  EXPECT_EQ(port->EchoPending(), c.pending_after);
}

const Bytes kRequest = B("@05R0E1400");
// The hex escape stops at '#', which is no hex digit, so this is 4 bytes: 0x06, '#', '0' and '5'.
// It differs from the request in its first byte.
const Bytes kAnswer = B("\x06#05");
// An answer that begins as the request did, as a device's answers carry its address.
const Bytes kAnswerLikeTheRequest = B("@05\x06#05");

EchoStep Writes(const Bytes& bytes) { return {EchoStep::kPortWrites, bytes}; }
EchoStep Sends(const Bytes& bytes) { return {EchoStep::kLineSends, bytes}; }

// The echo is matched byte by byte and held until whole. With the 10-byte request "@05R0E1400" and
// the answer "@0" then "5\x06#05", the first three bytes match, 0x06 differs from 'R', and all 7
// bytes are handed on with none dropped or awaited. After only "@05R0", 5 bytes are held and 5
// still awaited. If a new write follows, those 5 are dropped, and its own 10-byte echo brings the
// total to 15.
INSTANTIATE_TEST_SUITE_P(
    Cases, Echo,
    ::testing::Values(EchoCase{"EchoThenTheAnswer",
                               true,
                               {Writes(kRequest), Sends(Concat(kRequest, kAnswer))},
                               kAnswer,
                               kRequest.size(),
                               0},
                      EchoCase{"EchoSplitOverReads",
                               true,
                               {Writes(kRequest), Sends(B("@")), Sends(B("05R0")),
                                Sends(Concat(B("E1400"), kAnswer))},
                               kAnswer,
                               kRequest.size(),
                               0},
                      EchoCase{"OnceTheEchoIsWholeNothingMoreIsDropped",
                               true,
                               {Writes(kRequest), Sends(kRequest), Sends(kRequest)},
                               kRequest,
                               kRequest.size(),
                               0},
                      EchoCase{
                          "NoEchoAtAll", true, {Writes(kRequest), Sends(kAnswer)}, kAnswer, 0, 0},
                      EchoCase{"NoEchoAndAnAnswerThatBeginsLikeTheRequest",
                               true,
                               {Writes(kRequest), Sends(kAnswerLikeTheRequest)},
                               kAnswerLikeTheRequest,
                               0,
                               0},
                      EchoCase{"NoEchoAndAnAnswerThatBeginsLikeTheRequestSplitOverReads",
                               true,
                               {Writes(kRequest), Sends(B("@0")), Sends(B("5\x06#05"))},
                               kAnswerLikeTheRequest,
                               0,
                               0},
                      EchoCase{"ACutEchoIsHandedOnWithTheAnswer",
                               true,
                               {Writes(kRequest), Sends(B("@05R")), Sends(kAnswer)},
                               Concat(B("@05R"), kAnswer),
                               0,
                               0},
                      EchoCase{"NothingIsDroppedAfterTheFirstDifferingByte",
                               true,
                               {Writes(kRequest), Sends(Concat(kAnswer, kRequest))},
                               Concat(kAnswer, kRequest),
                               0,
                               0},
                      EchoCase{"WhatCameOfTheEchoSoFarIsHeldBack",
                               true,
                               {Writes(kRequest), Sends(B("@05R0"))},
                               {},
                               0,
                               kRequest.size() - 5},
                      EchoCase{"ANewWriteDropsAnEchoThatNeverCameBackWhole",
                               true,
                               {Writes(kRequest), Sends(B("@05R0")), Writes(B("!05W0B0101")),
                                Sends(Concat(B("!05W0B0101"), kAnswer))},
                               kAnswer,
                               15,
                               0},
                      EchoCase{"HeldBytesComeOutThroughASmallBuffer",
                               true,
                               {Writes(kRequest), Sends(B("@05R0")), Sends(B("XYZ"))},
                               B("@05R0XYZ"),
                               0,
                               0,
                               3},
                      EchoCase{"AnEchoOfEveryByteValue",
                               true,
                               {Writes(AllByteValues()), Sends(Concat(AllByteValues(), kAnswer))},
                               kAnswer,
                               256,
                               0},
                      EchoCase{"WithoutTheOptionTheEchoIsHandedOn",
                               false,
                               {Writes(kRequest), Sends(Concat(kRequest, kAnswer))},
                               Concat(kRequest, kAnswer),
                               0,
                               0}),
    [](const ::testing::TestParamInfo<EchoCase>& param_info) { return param_info.param.name; });

TEST_F(SerialPortOnPty, DiscardingInputDropsTheEchoAwaitedAndWhatCameOfIt) {
  LineSettings settings{9600, 8, 0};
  settings.discard_echo = true;
  auto port = MakePort(settings);
  ASSERT_TRUE(port->Open()) << port->LastError();
  ASSERT_TRUE(port->Write(kRequest.data(), static_cast<unsigned int>(kRequest.size())));
  ASSERT_EQ(pty_.Receive(kRequest.size()), kRequest);
  ASSERT_TRUE(pty_.Send(B("@05")));
  unsigned char buf[64];
  const auto deadline = Clock::now() + kSafetyBound;
  // The three bytes may arrive in more than one read. Each read must answer kNothing, since the
  // bytes match the start of the echo and are held, so progress shows only in BytesRead().
  while (port->BytesRead() < 3 && Clock::now() < deadline) {
    ASSERT_EQ(port->Read(buf, sizeof buf).status, ReadResult::Status::kNothing);
    if (port->BytesRead() < 3) PtyPair::WaitFor(port->Fd(), POLLIN);
  }
  // Of the 10 request bytes 3 came back, so 7 are awaited. Discarding must clear both parts: the 3
  // held bytes count as dropped, and the 7 are no longer expected.
  ASSERT_EQ(port->EchoPending(), kRequest.size() - 3);

  port->DiscardInput();
  EXPECT_EQ(port->EchoPending(), 0u);
  EXPECT_EQ(port->EchoBytesDropped(), 3u);
  // The rest of that echo comes late: nothing awaits it any more, so it is handed on.
  ASSERT_TRUE(pty_.Send(B("R0E1400")));
  EXPECT_EQ(ReceiveFromPort(*port, 7), B("R0E1400"));

  // A fresh write starts a new wait for all 10 bytes, and Close() must end it; otherwise a
  // reopened port would compare its first input with an echo from before.
  ASSERT_TRUE(port->Write(kRequest.data(), static_cast<unsigned int>(kRequest.size())));
  EXPECT_EQ(port->EchoPending(), kRequest.size());
  port->Close();
  EXPECT_EQ(port->EchoPending(), 0u);
}

}  // namespace
