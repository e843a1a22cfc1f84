// pty_rtt: round trips through a pseudo-terminal, to tell the line's own latency from
// the time the simulator and the host spend.
//
//   pty_rtt echo [N]          a trivial peer echoes 2 bytes back through a new
//                             pseudo-terminal: the pseudo-terminal's round trip alone
//   pty_rtt poll PATH [N] [K] polls bus address 5 of the simulator serving PATH and
//                             waits for its 3-byte handshake; K character times at
//                             9600 baud, 10 bits (5 for a paced line: 2 in, 3 out)
//                             are taken off each round trip (default 0)
//
// Prints "median X us, 99th percentile Y us, min Z us, over N round trips" on one line.
// Round trips are 3 ms apart, so that both ends go idle in between as on a real line.
// Exit status 1 with a message on standard error when the line fails or stays silent.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSilenceLimitMs = 2000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "pty_rtt: %s\n", what.c_str());
  std::exit(1);
}

bool SetRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

void WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail(std::string("write: ") + std::strerror(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads exactly `size` bytes, waiting with poll; fails after a long silence.
void ReadExactly(int fd, unsigned char* data, std::size_t size) {
  while (size > 0) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, kSilenceLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) Fail("no answer within 2 s");
    if (ready < 0) Fail(std::string("poll: ") + std::strerror(errno));
    const ssize_t n = read(fd, data, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) Fail("the line closed");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void PrintFigures(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  const std::size_t n = micros.size();
  std::printf("median %.0f us, 99th percentile %.0f us, min %.0f us, over %zu round trips\n",
              micros[n / 2], micros[(n - 1) * 99 / 100], micros.front(), n);
}

int ParseCount(const char* text, int fallback, int max) {
  if (text == nullptr) return fallback;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > max) {
    Fail(std::string("'") + text + "' is not a whole number 0.." + std::to_string(max));
  }
  return static_cast<int>(value);
}

// Sends `out`, waits for `back_size` bytes, `count` times; the round trips less `offset`.
std::vector<double> Measure(int fd, const std::vector<unsigned char>& out, std::size_t back_size,
                            int count, double offset_us) {
  std::vector<double> micros;
  std::vector<unsigned char> back(back_size);
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    WriteAll(fd, out.data(), out.size());
    ReadExactly(fd, back.data(), back.size());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() -
                     offset_us);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return micros;
}

int Echo(int count) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    Fail(std::string("cannot make a pseudo-terminal: ") + std::strerror(errno));
  }
  const char* name = ptsname(master);
  if (name == nullptr) Fail("ptsname failed");
  const int slave = open(name, O_RDWR | O_NOCTTY);
  if (slave < 0 || !SetRaw(slave)) Fail(std::string(name) + ": cannot open it raw");
  const pid_t child = fork();
  if (child < 0) Fail("fork failed");
  if (child == 0) {
    // The peer: every byte read from the master goes straight back.
    close(slave);
    unsigned char buffer[64];
    for (;;) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(0);
      if (write(master, buffer, static_cast<std::size_t>(n)) != n) _exit(1);
    }
  }
  const std::vector<double> micros = Measure(slave, {0x05, 0x25}, 2, count, 0);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  PrintFigures(micros);
  return 0;
}

int Poll(const char* path, int count, int characters) {
  const int fd = open(path, O_RDWR | O_NOCTTY);
  if (fd < 0) Fail(std::string(path) + ": cannot open: " + std::strerror(errno));
  if (!SetRaw(fd)) Fail(std::string(path) + ": cannot set it raw");
  tcflush(fd, TCIOFLUSH);
  const double character_us = 10 * 1e6 / 9600;
  PrintFigures(Measure(fd, {0x05, 0x25}, 3, count, characters * character_us));
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo" && argc <= 3) return Echo(std::max(1, ParseCount(argv[2], 300, 100000)));
  if (mode == "poll" && argc >= 3 && argc <= 5) {
    return Poll(argv[2], std::max(1, ParseCount(argc > 3 ? argv[3] : nullptr, 300, 100000)),
                ParseCount(argc > 4 ? argv[4] : nullptr, 0, 1000));
  }
  std::fprintf(stderr, "usage: pty_rtt echo [N] | pty_rtt poll PATH [N] [K]\n");
  return 2;
}
