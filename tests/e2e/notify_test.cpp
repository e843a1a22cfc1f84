// qrxhost under systemd's notify protocol: the test owns the datagram socket that
// NOTIFY_SOCKET names and reads what the host tells it.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sim_host.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A datagram socket at `path`, as systemd's notify socket is.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return;
    // copy() writes no terminator; the zeroed addr supplies it, and the size check above keeps one
    // byte free for it.
    path.copy(addr.sun_path, path.size());
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  // The messages that arrive within `limit`.
  std::vector<std::string> Read(std::chrono::milliseconds limit) {
    // Collects for the whole of `limit`, even when a message arrives early, so a count over the
    // result covers a known span of time.
    std::vector<std::string> messages;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Less than a millisecond left rounds down to 0 and ends the read, so poll never gets a
      // negative timeout, which would block without end.
      if (left.count() <= 0) return messages;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
      // go on.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      // Each recv takes one whole datagram, so one entry is one notification, however many lines
      // it holds.
      if (n > 0) messages.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }
  // Reads until a message holds `piece`; all read meanwhile are added to `seen`.
  bool WaitFor(const std::string& piece, std::chrono::milliseconds limit,
               std::vector<std::string>& seen) {
    const auto deadline = Clock::now() + limit;
    // Works in slices of 50 ms, so a match is reported at the end of its slice and the wait can
    // overrun `limit` by about one slice.
    while (Clock::now() < deadline) {
      for (const std::string& m : Read(50ms)) {
        seen.push_back(m);
        // Returning straight after the push leaves the matching message as seen.back(), which the
        // first test relies on.
        if (m.find(piece) != std::string::npos) return true;
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
};

int CountWith(const std::vector<std::string>& messages, const std::string& piece) {
  int n = 0;
  // Adds 0 or 1 for each message, so a piece that occurs twice in one message counts once.
  for (const std::string& m : messages) n += m.find(piece) != std::string::npos;
  return n;
}

std::string Joined(const std::vector<std::string>& messages) {
  std::string text;
  // The brackets show where a message starts and ends, since one message can contain newlines.
  for (const std::string& m : messages) text += "[" + m + "]\n";
  return text;
}

class Notify : public ::testing::Test, protected SimHost {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }
  // The environment belongs to the whole process, so it is cleared here even when a failed ASSERT
  // leaves a test early.
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
  }
};

TEST_F(Notify, ReadyWatchdogWhileTheLoopRunsAndAStatusThatNamesASilentDevice) {
  ASSERT_FALSE(StartSimulator({"--address", "5"}).empty());
  std::ofstream(dir.File("site.json")) << R"({"devices": [
      {"name": "boiler", "port": ")" + port + R"(", "data_id": 1},
      {"name": "pump", "port": ")" + port + R"(", "data_id": 2, "config": {"address": 9}}]})";
  // Bound before the host starts, so that its first message has a socket to arrive at.
  NotifySocket notify(dir.File("notify"));
  ASSERT_TRUE(notify.Ok());
  setenv("NOTIFY_SOCKET", dir.File("notify").c_str(), 1);
  setenv("WATCHDOG_USEC", "200000", 1);  // fed every 100 ms
  const auto host =
      StartHost({"--site", dir.File("site.json"), "--timeout", "0.2", "--trace", "off"});
  unsetenv("NOTIFY_SOCKET");

  std::vector<std::string> seen;
  ASSERT_TRUE(notify.WaitFor("READY=1", 10s, seen)) << Joined(seen) << HostErrors();
  // READY and the first status must come in the same datagram, hence the look at the matching
  // message alone.
  EXPECT_NE(seen.back().find("STATUS=polling 2 devices"), std::string::npos) << Joined(seen);
  ASSERT_TRUE(notify.WaitFor("STATUS=1 of 2 devices answering; not answering: pump", 10s, seen))
      << Joined(seen) << HostErrors();

  const std::vector<std::string> running = notify.Read(1s);
  // At 100 ms a feed, one second holds about ten; asking for five leaves room for a slow machine.
  EXPECT_GE(CountWith(running, "WATCHDOG=1"), 5) << "fed while the loop runs\n" << Joined(running);

  host->Signal(SIGSTOP);
  // Feeds sent before the stop are still queued in the socket and would spoil the count of zero
  // below.
  notify.Read(200ms);  // what was on its way
  const std::vector<std::string> stopped = notify.Read(1s);
  EXPECT_EQ(CountWith(stopped, "WATCHDOG=1"), 0) << "a loop held still feeds nothing\n"
                                                 << Joined(stopped);
  host->Signal(SIGCONT);
  std::vector<std::string> again;
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 2s, again)) << Joined(again);

  host->Signal(SIGTERM);
  std::vector<std::string> end;
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 5s, end)) << Joined(end);
  EXPECT_EQ(host->Wait(10s), 0) << HostErrors();
}

TEST_F(Notify, ASiteWithoutDevicesIsReadyAndEndsCleanly) {
  std::ofstream(dir.File("site.json")) << R"({"devices": []})";
  NotifySocket notify(dir.File("notify"));
  ASSERT_TRUE(notify.Ok());
  setenv("NOTIFY_SOCKET", dir.File("notify").c_str(), 1);
  const auto host = StartHost({"--site", dir.File("site.json")});
  unsetenv("NOTIFY_SOCKET");
  // The host may be gone before its messages are read: datagrams already sent stay queued in the
  // test's own socket.
  EXPECT_EQ(host->Wait(10s), 0) << HostErrors();
  const std::vector<std::string> seen = notify.Read(500ms);
  // Exactly one message means that ready and status came together and that no separate stopping
  // message followed.
  ASSERT_EQ(seen.size(), 1u) << Joined(seen);
  EXPECT_EQ(seen[0], "READY=1\nSTATUS=the site file names no devices: nothing to poll");
}

}  // namespace
