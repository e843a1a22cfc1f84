// The tq8031-sim program itself: serving a pseudo-terminal, a given serial device,
// dumping registers, and its exit status for good and bad runs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "child_launcher.h"
#include "protocol.h"
#include "register_file.h"
#include "registers.h"
#include "sim_test_util.h"
#include "temp_dir.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the test's environment.
extern char** environ;

namespace {

using namespace tq8031sim;
using simtest::FromHex;
using simtest::ToHex;

// Safety bound for every wait on the program; a healthy run needs a small part of it.
constexpr int kSafetyMs = 10000;

// Runs the simulator as a child, with both outputs caught in pipes. pid_ is positive only while
// there is a child to reap: Wait sets it to -1 after reaping, and the destructor kills whatever is
// still there, so a test that stops at a failed assertion leaves no process behind.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    // Leaves pid_ at -1, so started() is false.
    if (pipe(out) != 0 || pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as its standard input the child cannot take input from the terminal the tests
    // run in.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<std::string> argv_text = {TQ8031_SIM_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // posix_spawn does not search PATH, so whatever LaunchCommand puts first must be a usable
    // path.
    argv_text = LaunchCommand(argv_text);
    std::vector<char*> argv;
    // The pointers lead into argv_text, which must neither change nor go out of scope before the
    // spawn.
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Returns an error number, not -1, and on failure leaves pid_ unspecified, hence the reset
    // below.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its copies of the write ends, or the pipes would never report end of
    // file and Drain would sit out its whole bound.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0) {
      // SIGKILL cannot be caught, so the blocking waitpid after it does not hang on a simulator
      // that ignores SIGTERM; it also keeps a zombie from remaining.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  bool started() const { return pid_ > 0; }

  // One line of standard output or standard error, without its newline.
  std::string ReadStdoutLine() { return ReadLine(out_); }
  // An empty result can mean an empty line, the end of the output, or no byte within the safety
  // bound.
  std::string ReadStderrLine() { return ReadLine(err_); }

  // Exit status after the program ends (or -1 past the safety bound), with the rest of
  // both outputs read.
  int Wait(std::string* rest_of_stdout = nullptr, std::string* all_stderr = nullptr) {
    // The pipes reach end of file when the program is gone, so most of the waiting happens here
    // and the loop below usually needs only a try or two. Its deadline starts after the draining.
    std::string out_text = Drain(out_);
    std::string err_text = Drain(err_);
    if (rest_of_stdout) *rest_of_stdout = out_text;
    if (all_stderr) *all_stderr = err_text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafetyMs);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      // With WNOHANG the call returns 0 while the child still runs, which keeps the loop bound to
      // its deadline.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The number may be reused once the child is reaped, so the destructor must not send a
        // signal to it.
        pid_ = -1;
        // A death by signal is reported the way shells do it, 128 plus the number: an unhandled
        // SIGTERM gives 143, which cannot pass for the clean exit 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  // To be called before Wait(), which reaps the child and gives up its process number.
  void Signal(int sig) { kill(pid_, sig); }

 private:
  // poll also returns 1 when the writer has hung up; the read that follows then returns 0, so end
  // of file is told apart from silence.
  static bool WaitReadable(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, kSafetyMs) == 1;
  }
  // Reads a byte at a time, so that nothing past the newline is taken from the pipe and Wait can
  // still deliver the rest.
  static std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    while (WaitReadable(fd) && read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Stops at end of file, on an error, or when nothing comes for kSafetyMs. That bound applies to
  // each silence, not to the whole output.
  static std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    while (WaitReadable(fd)) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Reads until `count` bytes arrived or the last one is EOT (count == 0), within the bound.
Bytes Receive(int fd, std::size_t count) {
  Bytes bytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafetyMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // The count is a minimum: surplus bytes from the same read are returned too, so a comparison
    // with the exact answer also notices extra ones.
    if (count != 0 && bytes.size() >= count) break;
    if (count == 0 && !bytes.empty() && bytes.back() == kEot) break;
    pollfd pfd{fd, POLLIN, 0};
    // Waits in slices of 100 ms, so that the deadline is looked at even when nothing arrives.
    if (poll(&pfd, 1, 100) != 1) continue;
    std::uint8_t buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// A short write counts as a failure. The ASSERT returns only from this helper, and the calling
// test goes on.
void Send(int fd, const Bytes& bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// One full exchange: poll, handshake, then a read of registers 1 to 14 of area 5. The expected
// values are computed register by register from the seed and the address, so an answer from
// another device or seed shows up.
void ExpectPatternReply(int fd, std::uint32_t seed, std::uint8_t bus_address) {
  const std::uint8_t a = AddressChar(bus_address);
  Send(fd, BuildPoll(a));
  EXPECT_EQ(ToHex(Receive(fd, 3)), ToHex(BuildHandshake(a)));
  Send(fd, BuildReadRequest(a, 5, 1, 14));
  // A count of 0 means reading up to the closing EOT.
  const Bytes reply = Receive(fd, 0);
  ASSERT_TRUE(simtest::MasterAccepts(reply, a)) << ToHex(reply);
  const auto decoded = simtest::DecodeDataReply(reply);
  ASSERT_TRUE(decoded);
  Bytes expected;
  for (std::uint8_t reg = 1; reg <= 14; ++reg) {
    expected.push_back(PatternValue(seed, bus_address, 5, reg));
  }
  EXPECT_EQ(decoded->data, expected);
}

TEST(ProgramPty, ServesReadsAndWritesAndStopsCleanlyOnSigterm) {
  Program sim({"--pty", "--seed", "3", "--address", "5", "--address", "9"});
  ASSERT_TRUE(sim.started());
  const std::string path = sim.ReadStdoutLine();
  // Checks only how the line begins; the number after it is the kernel's choice.
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << "first line: " << path;

  int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  // Each of these flags would spoil the exchange: ECHO sends the simulator's answers back to it,
  // ICANON holds bytes until a line ends, and ISIG by default turns 0x03, which ends the write
  // frame used further down, into an interrupt.
  EXPECT_EQ(tio.c_lflag & (ECHO | ICANON | ISIG), 0u) << "slave side set raw";
  // Input translation would swap or drop bytes 0x0D and 0x0A, and OPOST could do the like on
  // output.
  EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  ExpectPatternReply(fd, 3, 5);

  // A client that closes and reopens the slave finds the simulator still serving.
  close(fd);
  fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ExpectPatternReply(fd, 3, 9);
  Send(fd, BuildPoll(AddressChar(9)));
  EXPECT_EQ(Receive(fd, 3), BuildHandshake(AddressChar(9)));
  Send(fd, BuildWriteRequest(AddressChar(9), 16, 0, 1));
  EXPECT_EQ(Receive(fd, 1), Bytes{kAck});
  close(fd);

  sim.Signal(SIGTERM);
  std::string rest;
  // Exit status 0 shows that the program handles the signal: the default action would give 143.
  EXPECT_EQ(sim.Wait(&rest), 0);
  EXPECT_EQ(rest, "") << "standard output carries only the path line";
}

TEST(ProgramPty, WritesAreStoredAndSigintAlsoExitsZero) {
  Program sim({"--pty", "--verbose"});
  const std::string path = sim.ReadStdoutLine();
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  // 0x25 is the address character of device 5, which answers although no --address was given.
  Send(fd, BuildPoll(0x25));
  ASSERT_EQ(Receive(fd, 3), BuildHandshake(0x25));
  // The frame is spelled out byte by byte, so this test does not lean on the builder functions.
  // The value travels as two ASCII hex digits, 31 39 for 0x19.
  Send(fd, FromHex("01 25 02 49 30 35 30 30 30 32 31 39 37 30 03"));  // area 5 reg 2 = 0x19
  EXPECT_EQ(Receive(fd, 1), Bytes{kAck});
  Send(fd, BuildPoll(0x25));
  ASSERT_EQ(Receive(fd, 3), BuildHandshake(0x25));
  // Reads back just the register written, to show that the write was stored and not merely
  // acknowledged.
  Send(fd, BuildReadRequest(0x25, 5, 2, 1));
  const auto decoded = simtest::DecodeDataReply(Receive(fd, 0));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->data, Bytes{0x19});
  close(fd);
  sim.Signal(SIGINT);
  std::string err;
  EXPECT_EQ(sim.Wait(nullptr, &err), 0);
  // The write is reported on standard error, which Wait collected in full after the exit.
  EXPECT_NE(err.find("write area 5 register 2 value 0x19"), std::string::npos) << err;
}

TEST(ProgramPort, ServesAGivenTerminalAndNotesSettingsItRefuses) {
  // The test's own pseudo-terminal stands in for a serial device.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  Program sim({"--port", slave, "--seed", "11", "--pace", "--verbose"});
  // Until the simulator has set the device raw, the terminal would echo what is sent.
  std::string line;
  std::string early_err;
  // Reading a line takes it out of the pipe, so each one is kept in early_err: the message about
  // refused settings may come before the one that says it is serving. An empty line ends the loop,
  // so a program that died does not hold the test.
  do {
    line = sim.ReadStderrLine();
    early_err += line + "\n";
  } while (!line.empty() && line.find("serving") == std::string::npos);
  ASSERT_NE(line, "") << "the simulator did not start serving";
  // Here the simulator has the slave side, so the test talks through the master, the reverse of
  // the --pty tests.
  Send(master, BuildPoll(0x25));
  EXPECT_EQ(Receive(master, 3), BuildHandshake(0x25));
  Send(master, BuildReadRequest(0x25, 5, 1, 14));
  const Bytes reply = Receive(master, 0);
  ASSERT_TRUE(simtest::MasterAccepts(reply, 0x25)) << ToHex(reply);
  const auto decoded = simtest::DecodeDataReply(reply);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->data[0], PatternValue(11, 5, 5, 1));
  sim.Signal(SIGTERM);
  std::string out;
  std::string err;
  EXPECT_EQ(sim.Wait(&out, &err), 0);
  EXPECT_EQ(out, "");
  // Joins the lines read while waiting with those left at the end, since the message looked for
  // may be in either part.
  err = early_err + err;
  // A Linux pseudo-terminal stays at 8 data bits without parity whatever is asked of it, so the
  // simulator finds its settings not taken and has to say so while it goes on serving.
  EXPECT_NE(err.find("did not take the data bits or parity"), std::string::npos) << err;
  close(master);
}

TEST(ProgramPty, LinksThePortForItsLifeAndRemovesTheLinkOnExit) {
  TempDir dir;
  const std::string link = dir.File("port");
  // A dangling link at the path stands for one left by an earlier run; the program has to replace
  // it rather than refuse.
  ASSERT_EQ(symlink("/dev/pts/nonexistent-99999", link.c_str()), 0) << "left behind";
  Program sim({"--pty", "--link", link, "--verbose"});
  const std::string path = sim.ReadStdoutLine();
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << "first line: " << path;
  char target[256] = {};
  // readlink writes no terminating zero. The zeroed buffer and the size less one make sure that
  // one follows.
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), path) << "the link is in place when the path is printed";
  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Neither a seed nor an address was given: the defaults are seed 1 and device 5.
  ExpectPatternReply(fd, 1, 5);
  close(fd);
  sim.Signal(SIGTERM);
  std::string err;
  EXPECT_EQ(sim.Wait(nullptr, &err), 0);
  struct stat status {};
  EXPECT_NE(lstat(link.c_str(), &status), 0) << "removed on exit";
  EXPECT_NE(err.find("linked " + link + " to " + path), std::string::npos) << err;
}

TEST(ProgramPty, RefusesToReplaceAFileWithItsLink) {
  TempDir dir;
  const std::string file = dir.File("port");
  std::ofstream(file) << "data";
  Program sim({"--pty", "--link", file});
  std::string out;
  std::string err;
  // No signal is sent: the program must end by itself, with status 1.
  EXPECT_EQ(sim.Wait(&out, &err), 1);
  EXPECT_EQ(out, "") << "no path is printed for a port it will not serve";
  EXPECT_NE(err.find(file + ": not replaced with a link, it is a regular file"), std::string::npos)
      << err;
  std::ifstream kept(file);
  std::string content;
  kept >> content;
  // The refusal must leave the content alone too, not just the name.
  EXPECT_EQ(content, "data");
}

// With --pace a poll (2 characters in) and its handshake (3 characters out) take at least
// five character times, whatever the master's write looks like: 41.7 ms at 1200 baud.
TEST(ProgramPty, PaceHoldsBothDirectionsToTheLineSpeed) {
  Program sim({"--pty", "--pace", "--baud", "1200"});
  const std::string path = sim.ReadStdoutLine();
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  // Ten bits a character: 5 * 10 * 1'000'000 / 1200 is 41666 µs, the fraction cut off, so the
  // rounding can only loosen the bound.
  constexpr auto kFiveCharacters = std::chrono::microseconds(5 * 10 * 1'000'000 / 1200);
  for (int i = 0; i < 3; ++i) {
    // Taken before the poll is written, so the two characters of the request count as well as the
    // three of the answer.
    const auto start = std::chrono::steady_clock::now();
    Send(fd, BuildPoll(AddressChar(5)));
    EXPECT_EQ(Receive(fd, 3), BuildHandshake(AddressChar(5)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, kFiveCharacters) << "exchange " << i;
  }
  close(fd);
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

TEST(ProgramDump, PrintsTheSeededRegistersAsLoadableJson) {
  Program sim({"--dump-registers", "--seed", "3", "--address", "5", "--address", "200"});
  std::string out;
  ASSERT_EQ(sim.Wait(&out), 0);
  // Reading the output back with the register file parser shows that a dump is valid input, beyond
  // having the right numbers.
  const RegisterFile file = ParseRegisterJson(out);
  EXPECT_EQ(file.For(5), RegisterStore::FromPattern(3, 5));
  EXPECT_EQ(file.For(200), RegisterStore::FromPattern(3, 200));
}

TEST(ProgramDump, ShowsDriftsAtTheirStartingValues) {
  // Two drifts in one run, one over a pair of registers and one on a single register. A dump has
  // no running time, so each must show the value it starts from.
  Program sim({"--dump-registers", "--seed", "3", "--drift", "5:1-2:ramp:1:300:1000", "--drift",
               "5:3:sine:10:5:100"});
  std::string out;
  ASSERT_EQ(sim.Wait(&out), 0);
  RegisterStore expected = RegisterStore::FromPattern(3, 5);
  // The pair holds 300 = 1 * 256 + 44, hence 0x01 and 0x2C; the single register starts at 100.
  expected.Set(5, 1, 0x01);  // 300, most significant byte first
  expected.Set(5, 2, 0x2C);
  expected.Set(5, 3, 100);
  // Compares the whole store, so a drift that touched any other register would fail here.
  EXPECT_EQ(ParseRegisterJson(out).For(5), expected);
}

// Bytes that arrive within `ms`, for a check that none do.
Bytes ReceiveFor(int fd, int ms) {
  Bytes bytes;
  pollfd pfd{fd, POLLIN, 0};
  // The wait starts anew after each read, so the function returns after `ms` of silence, not `ms`
  // after the call.
  while (poll(&pfd, 1, ms) == 1) {
    std::uint8_t buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

TEST(ProgramPty, Sigusr1QuietsTheDevicesAndSigusr2LetsThemAnswerAgain) {
  Program sim({"--pty", "--address", "5"});
  ASSERT_TRUE(sim.started());
  const std::string path = sim.ReadStdoutLine();
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  const std::uint8_t a = AddressChar(5);
  Send(fd, BuildPoll(a));
  EXPECT_EQ(ToHex(Receive(fd, 3)), ToHex(BuildHandshake(a)));
  // Two rounds, to show that the switch works again after it has been used once.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    sim.Signal(SIGUSR1);
    // Waiting for this line makes sure that the signal has taken effect; a poll sent earlier could
    // still be answered.
    EXPECT_EQ(sim.ReadStderrLine(), "tq8031-sim: quiet: no answers until SIGUSR2");
    Send(fd, BuildPoll(a));
    // Silence can only be shown by waiting, so each round costs these 300 ms.
    EXPECT_EQ(ToHex(ReceiveFor(fd, 300)), "") << "no answer while quiet";
    sim.Signal(SIGUSR2);
    EXPECT_EQ(sim.ReadStderrLine(), "tq8031-sim: answering again");
    Send(fd, BuildPoll(a));
    EXPECT_EQ(ToHex(Receive(fd, 3)), ToHex(BuildHandshake(a)));
  }
  close(fd);
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

// The reads a master makes until `count` bytes are in, each read's size, within the bound.
std::vector<std::size_t> ReadSizes(int fd, std::size_t count) {
  std::vector<std::size_t> sizes;
  std::size_t total = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafetyMs);
  while (total < count && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) != 1) continue;
    // Larger than a 46-byte reply, so the buffer never splits a group. A slow reader may find two
    // groups merged, which only lowers the number of reads.
    std::uint8_t buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) continue;
    sizes.push_back(static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
  }
  return sizes;
}

// Uses up the first line of output, so it can be called once per program. The result is -1 if the
// open fails, and the caller closes the descriptor.
int OpenSlave(Program& sim) {
  const std::string path = sim.ReadStdoutLine();
  return open(path.c_str(), O_RDWR | O_NOCTTY);
}

// Each byte of a 46-byte data reply goes out 5 ms after the one before it (chunks of one
// byte): some 225 ms. Through bursts every 150 ms it reaches the master in two or three
// groups, where it would otherwise come in tens of reads.
TEST(ProgramPty, BurstsHandTheSentBytesOverInGroupsAtTheTicks) {
  Program sim({"--pty", "--burst-ms", "150", "--chunk", "1", "--chunk-gap-ms", "5"});
  const int fd = OpenSlave(sim);
  ASSERT_GE(fd, 0);
  const std::uint8_t a = AddressChar(5);
  Send(fd, BuildPoll(a));
  EXPECT_EQ(ReadSizes(fd, 3), std::vector<std::size_t>{3}) << "the handshake in one burst";
  Send(fd, BuildReadRequest(a, 5, 1, 14));
  const auto sizes = ReadSizes(fd, 46);
  std::size_t total = 0;
  for (std::size_t n : sizes) total += n;
  EXPECT_EQ(total, 46u);
  // At most two ticks 150 ms apart fall within the 225 ms, and one more after them takes the
  // remainder: three groups.
  EXPECT_LE(sizes.size(), 3u) << "at most one group per tick the reply spans";
  close(fd);
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

// Paced at 1200 baud (8.3 ms a character), a 46-byte reply takes 383 ms on the wire
// whatever the bursts: a tick hands over only bytes whose last bit is through, so bursts
// every 40 ms come in about ten groups and never all at once.
TEST(ProgramPty, BurstsOnAPacedLineKeepTheWireTime) {
  Program sim({"--pty", "--pace", "--baud", "1200", "--burst-ms", "40"});
  const int fd = OpenSlave(sim);
  ASSERT_GE(fd, 0);
  const std::uint8_t a = AddressChar(5);
  Send(fd, BuildPoll(a));
  ASSERT_EQ(Receive(fd, 3), BuildHandshake(a));
  const auto start = std::chrono::steady_clock::now();
  Send(fd, BuildReadRequest(a, 5, 1, 14));
  const auto sizes = ReadSizes(fd, 46);
  const auto took = std::chrono::steady_clock::now() - start;
  // 46 * 10 * 1'000'000 / 1200 is 383333 µs for the reply alone; the request's time comes on top,
  // as the clock starts before it is sent.
  constexpr auto kWireTime = std::chrono::microseconds(46 * 10 * 1'000'000 / 1200);
  EXPECT_GE(took, kWireTime);
  EXPECT_GE(sizes.size(), 2u) << "not in one burst";
  // Thirteen ticks of 40 ms are 520 ms, which leaves some 137 ms beyond the reply's own time.
  EXPECT_LE(sizes.size(), 13u) << "one group per tick at most, and the request's own time";
  close(fd);
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

TEST(ProgramPty, AnswerDelaysHoldEveryAnswerAtLeastTheirLeast) {
  // The range is 30 to 60 ms, but only its lower end is checked: a busy machine can add time to an
  // answer, never take any away.
  Program sim({"--pty", "--answer-delay-ms", "30-60", "--delay-seed", "4"});
  const int fd = OpenSlave(sim);
  ASSERT_GE(fd, 0);
  const std::uint8_t a = AddressChar(5);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto start = std::chrono::steady_clock::now();
    Send(fd, BuildPoll(a));
    EXPECT_EQ(Receive(fd, 3), BuildHandshake(a));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    // Started again, so that the data reply has to show a delay of its own and cannot live on the
    // handshake's.
    start = std::chrono::steady_clock::now();
    Send(fd, BuildReadRequest(a, 5, 1, 14));
    EXPECT_TRUE(simtest::MasterAccepts(Receive(fd, 0), a));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  }
  close(fd);
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

// The monotonic clock is common to all processes of the machine, so these times can be compared
// with those another process logs from it.
std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Stops at the first place where two numbers cannot be read, and gives an empty list for a file
// that cannot be opened, so it can be called while the log is still being written.
std::vector<std::pair<std::int64_t, std::int64_t>> TimingLines(const std::string& path) {
  std::vector<std::pair<std::int64_t, std::int64_t>> lines;
  std::ifstream in(path);
  std::int64_t end = 0;
  std::int64_t next = 0;
  while (in >> end >> next) lines.emplace_back(end, next);
  return lines;
}

// Three exchanges of poll and read; the master waits 50 ms after each answer before it
// sends on. Five answers are followed (the last reply is not), each line's END comes
// after the master wrote the request it answers and its NEXT after the master wrote the
// next one, some 50 ms after END (40 ms at least, for the simulator may be
// held up between its write and its clock). The lines are there while the simulator still runs.
TEST(ProgramPty, TheTimingLogPairsEachAnswerWithTheNextRequest) {
  TempDir dir;
  const std::string log = dir.File("timing.log");
  Program sim({"--pty", "--log-timing", log});
  const int fd = OpenSlave(sim);
  ASSERT_GE(fd, 0);
  const std::uint8_t a = AddressChar(5);
  std::vector<std::int64_t> written;  // when each request was about to be written
  for (int i = 0; i < 3; ++i) {
    // Noted before the write, so the simulator cannot have seen the request any earlier; this
    // makes the lower bounds below hold.
    written.push_back(NowNs());
    Send(fd, BuildPoll(a));
    ASSERT_EQ(Receive(fd, 3), BuildHandshake(a));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    written.push_back(NowNs());
    Send(fd, BuildReadRequest(a, 5, 1, 14));
    ASSERT_TRUE(simtest::MasterAccepts(Receive(fd, 0), a));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafetyMs);
  // The log is read again and again while the simulator runs, because the lines may reach the file
  // some time after the exchange.
  while (lines.size() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lines = TimingLines(log);
  }
  ASSERT_EQ(lines.size(), 5u) << "written within a second, before the simulator stops";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const auto [end, next] = lines[i];
    // Line i belongs to the answer to request i and to the arrival of request i + 1. With six
    // requests and five lines, the last index used is 5.
    EXPECT_GE(end, written[i]);
    EXPECT_GE(next, written[i + 1]);
    EXPECT_GE(next - end, 40'000'000) << "the master's pause of 50 ms, as the device saw it";
  }
  close(fd);
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
  // Stopping must not add a line for the sixth answer, which has an end but no following byte.
  EXPECT_EQ(TimingLines(log).size(), 5u) << "the last reply was never followed";
}

// The cases use status 2 for command lines that are wrong in themselves and 1 for failures that
// show when files, devices or registers are looked at.
struct FailingRun {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* message_part;
};

void PrintTo(const FailingRun& r, std::ostream* os) { *os << r.name; }

class ProgramFailure : public ::testing::TestWithParam<FailingRun> {};

TEST_P(ProgramFailure, ExitsNonZeroWithAMessageAndNoOutput) {
  Program sim(GetParam().args);
  std::string out;
  std::string err;
  // Nothing is sent to the program, so each of these runs has to end by itself.
  EXPECT_EQ(sim.Wait(&out, &err), GetParam().status);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find(GetParam().message_part), std::string::npos) << err;
}

// The names become part of the test names, which may hold only letters, digits and underscores.
// The data directory macro has to be a string literal, as it is joined to the file name at compile
// time.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramFailure,
    ::testing::Values(FailingRun{"BadAddress", {"--pty", "--address", "999"}, 2, "'999'"},
                      FailingRun{"NoLine", {}, 2, "--pty or --port"},
                      FailingRun{"MissingRegisters",
                                 {"--pty", "--registers", "/nonexistent/r.json"},
                                 1,
                                 "/nonexistent/r.json: cannot open"},
                      FailingRun{"DeviceMissingFromFile",
                                 {"--dump-registers", "--registers",
                                  TQ8031_SIM_TEST_DATA "/two_devices.json", "--address", "6"},
                                 1,
                                 "no registers for device \"6\""},
                      FailingRun{
                          "FileAndCommandLineDriveOneRegister",
                          {"--dump-registers", "--registers", TQ8031_SIM_TEST_DATA "/drifting.json",
                           "--drift", "5:7:walk:1:0:9"},
                          1,
                          "device 5: register 5:7 is driven by two drifts"},
                      FailingRun{"PortIsNoTerminal", {"--port", "/dev/null"}, 1, "not a terminal"},
                      FailingRun{"PortMissing", {"--port", "/nonexistent/tty"}, 1, "cannot open"}),
    [](const ::testing::TestParamInfo<FailingRun>& p) { return std::string(p.param.name); });

TEST(ProgramDump, ServesRegistersFromAFilePerDevice) {
  Program sim({"--dump-registers", "--registers", TQ8031_SIM_TEST_DATA "/two_devices.json",
               "--address", "5", "--address", "7"});
  std::string out;
  ASSERT_EQ(sim.Wait(&out), 0);
  const RegisterFile file = ParseRegisterJson(out);
  // Register 16:0 differs between the two devices, 1 here and 0 for device 7, so a mix-up of their
  // entries would show.
  EXPECT_EQ(file.For(5)->Get(16, 0), 1);
  EXPECT_EQ(file.For(5)->Get(5, 2), 0x19);
  EXPECT_EQ(file.For(7)->Get(16, 0), 0);
  EXPECT_EQ(file.For(7)->Get(11, 3), 200);
}

TEST(ProgramDump, DriftsFromTheFileAndTheCommandLineGoTogether) {
  // The command line's drift names no device and so applies to both, while the one in the file
  // belongs to device 5.
  Program sim({"--dump-registers", "--registers", TQ8031_SIM_TEST_DATA "/drifting.json",
               "--address", "5", "--address", "7", "--drift", "5:8:sine:10:5:100"});
  std::string out;
  ASSERT_EQ(sim.Wait(&out), 0);
  const RegisterFile file = ParseRegisterJson(out);
  // Registers 6 and 7 hold the file's 300 as 01 2C, register 8 the command line's 100 as 64.
  // Device 7 shows 00 00 in the first two, since the file's drift does not reach it.
  EXPECT_EQ(ToHex(*file.For(5)->ReadRange(5, 6, 3)), "01 2C 64") << "300, then 100";
  EXPECT_EQ(file.For(5)->Get(16, 0), 1);
  EXPECT_EQ(ToHex(*file.For(7)->ReadRange(5, 6, 3)), "00 00 64") << "only the command line's";
}

TEST(ProgramHelp, PrintsUsageAndExitsZero) {
  Program sim({"--help"});
  std::string out;
  EXPECT_EQ(sim.Wait(&out), 0);
  // Help that was asked for goes to standard output, not to standard error, and the text has to
  // begin with the usage line.
  EXPECT_EQ(out.rfind("Usage: tq8031-sim", 0), 0u) << out;
}

}  // namespace
