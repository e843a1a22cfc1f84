// The event stream's sending, on a server whose loop the test turns itself: events wait
// for the flush and leave together, unless a stream's queue fills half its bound first.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "device_board.h"
#include "event_loop.h"
#include "web_server.h"

namespace {

using Clock = std::chrono::steady_clock;

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What has arrived on `fd` within `wait`, without turning the loop.
std::string Arrived(int fd, std::chrono::milliseconds wait) {
  std::string got;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, got.empty() ? static_cast<int>(wait.count()) : 0) == 1) {
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class EventStream : public ::testing::Test {
 protected:
  static constexpr std::size_t kQueue = 8;

  EventLoop loop;
  DeviceBoard board{{{"boiler", "/dev/A", "/dev/A", 1, 5}}};
  WebServer server{loop, board, WebSources{}, Limits()};
  int client = -1;
  int port = -1;
  std::string root;

  static WebLimits Limits() {
    WebLimits limits;
    limits.stream_queue = kQueue;
    return limits;
  }

  // Turns the loop until `client` has received what `done` waits for (at most 10 s).
  std::string TurnUntil(const std::function<bool(const std::string&)>& done) {
    std::string got;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!done(got) && Clock::now() < end) {
      loop.RunOnce(Clock::now() + std::chrono::milliseconds(20));
      got += Arrived(client, std::chrono::milliseconds(0));
    }
    return got;
  }

  void SetUp() override {
    ListenAddress address;
    std::string error;
    port = FreePort();
    ASSERT_TRUE(ParseListenAddress("127.0.0.1:" + std::to_string(port), address, error)) << error;
    char dir[] = "/tmp/qrx-event-stream-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root = dir;  // an empty web root: the API alone
    ASSERT_TRUE(server.Start(address, root, WebAccess{}, error)) << error;
    client = Connect(port);
    ASSERT_GE(client, 0);
    const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(client, request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    // The stream begins with the one device as it stands; then it waits for events.
    const std::string start =
        TurnUntil([](const std::string& got) { return Count(got, "event: device") == 1; });
    ASSERT_EQ(Count(start, "event: device"), 1) << start;
    loop.RunOnce(Clock::now() + std::chrono::milliseconds(20));
    Arrived(client, std::chrono::milliseconds(0));
  }

  void TearDown() override {
    if (client >= 0) close(client);
    server.Stop();
    if (!root.empty()) rmdir(root.c_str());
  }

  void Record(int n) {
    for (int i = 0; i < n; ++i) server.NoteRecord("boiler", 1000 + i, "null");
  }
};

TEST_F(EventStream, EventsWaitForTheFlushAndLeaveTogether) {
  Record(3);  // below half the queue's bound
  // Nothing is sent while the loop is not turned: the events wait for the flush.
  EXPECT_EQ(Arrived(client, std::chrono::milliseconds(200)), "");
  const std::string got =
      TurnUntil([](const std::string& text) { return Count(text, "event: record") == 3; });
  EXPECT_EQ(Count(got, "event: record"), 3) << got;
}

TEST_F(EventStream, AHalfFullQueueIsSentAtOnce) {
  Record(static_cast<int>(kQueue / 2));
  // Sent within the last event's push, the loop not turned since.
  std::string got = Arrived(client, std::chrono::milliseconds(2000));
  for (int i = 0; i < 20 && Count(got, "event: record") < static_cast<int>(kQueue / 2); ++i)
    got += Arrived(client, std::chrono::milliseconds(100));
  EXPECT_EQ(Count(got, "event: record"), static_cast<int>(kQueue / 2)) << got;
}

// /api/devices as the board stands at each request: its counters after a round, and the
// last round's age as it grows with nothing else changed.
TEST_F(EventStream, TheDevicesAnswerFollowsTheRoundsAndTheAge) {
  const auto devices = [this] {
    const int fd = Connect(port);
    const std::string request =
        "GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string got;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (got.find("]}") == std::string::npos && Clock::now() < end) {
      loop.RunOnce(Clock::now() + std::chrono::milliseconds(20));
      got += Arrived(fd, std::chrono::milliseconds(0));
    }
    close(fd);
    return got;
  };
  const auto member = [](const std::string& text, const std::string& name) {
    const std::size_t at = text.find("\"" + name + "\":");
    if (at == std::string::npos) return std::string();
    const std::size_t start = at + name.size() + 3;
    return text.substr(start, text.find_first_of(",}", start) - start);
  };
  const double start = WallSeconds();
  board.NoteRound(0, true, "", false, start);
  const std::string first = devices();
  EXPECT_EQ(member(first, "rounds_completed"), "1") << first;
  EXPECT_EQ(member(first, "state"), "\"answering\"") << first;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string later = devices();
  EXPECT_EQ(member(later, "rounds_completed"), "1") << later;
  EXPECT_GE(std::stod(member(later, "last_round_age_s")), 1.0) << later;
  EXPECT_LT(std::stod(member(first, "last_round_age_s")),
            std::stod(member(later, "last_round_age_s")));
  board.NoteRound(0, false, "silence", false, WallSeconds());
  const std::string after = devices();
  EXPECT_EQ(member(after, "rounds_abandoned"), "1") << after;
  EXPECT_EQ(member(after, "state"), "\"not answering\"") << after;
  EXPECT_EQ(member(after, "why"), "\"silence\"") << after;
  EXPECT_LT(std::stod(member(after, "last_round_age_s")), 1.0) << after;
}

// A site of more devices than a stream's bound: its stream begins with every device,
// more than the bound, and must still take the events that follow while the reader
// works through them (the devices' long names make more than any socket holds, so most
// of the start still waits when the records come).
TEST(EventStreamStart, BeginsWithMoreDevicesThanItsBoundAndKeepsGoing) {
  constexpr std::size_t kDevices = 2000, kQueue = 8, kRecords = 6;
  std::vector<BoardDevice> devices;
  for (std::size_t i = 0; i < kDevices; ++i) {
    devices.push_back({"d" + std::to_string(i) + std::string(2000, 'x'), "/dev/A", "/dev/A", 1, 5});
  }
  EventLoop loop;
  DeviceBoard board(devices);
  WebLimits limits;
  limits.stream_queue = kQueue;
  WebServer server(loop, board, WebSources{}, limits);
  ListenAddress address;
  std::string error;
  const int port = FreePort();
  ASSERT_TRUE(ParseListenAddress("127.0.0.1:" + std::to_string(port), address, error)) << error;
  ASSERT_TRUE(server.Start(address, "", WebAccess{}, error)) << error;
  const int client = Connect(port);
  ASSERT_GE(client, 0);
  // HTTP/1.0: the stream comes without chunks, whose marks would cut events apart.
  const std::string request = "GET /api/events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  for (int i = 0; i < 500 && server.StreamCount() == 0; ++i) {
    loop.RunOnce(Clock::now() + std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.StreamCount(), 1u);
  for (std::size_t i = 0; i < kRecords; ++i) server.NoteRecord(devices[0].name, 1000.0 + i, "null");
  std::string got;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Count(got, "event: record") < static_cast<int>(kRecords) && Clock::now() < end) {
    loop.RunOnce(Clock::now() + std::chrono::milliseconds(5));
    got += Arrived(client, std::chrono::milliseconds(0));
  }
  close(client);
  server.Stop();
  EXPECT_EQ(Count(got, "event: device"), static_cast<int>(kDevices));
  EXPECT_EQ(Count(got, "event: record"), static_cast<int>(kRecords));
}

// A device's turnaround is read with its other members at the end of its round, not at
// every request: its quantiles walk the device's histogram, and every reload of a page
// writes every device twice.
TEST(DeviceAnswers, ReadTheTurnaroundOncePerRound) {
  EventLoop loop;
  DeviceBoard board{{{"boiler", "/dev/A", "/dev/A", 1, 5}}};
  WebSources sources;
  int reads = 0;
  sources.turnaround = [&reads](std::size_t, double& median, double& p99) {
    ++reads;
    median = reads;
    p99 = 10.0 * reads;
    return true;
  };
  WebServer server(loop, board, sources, WebLimits{});
  ListenAddress address;
  std::string error;
  const int port = FreePort();
  ASSERT_TRUE(ParseListenAddress("127.0.0.1:" + std::to_string(port), address, error)) << error;
  ASSERT_TRUE(server.Start(address, "", WebAccess{}, error)) << error;
  const auto devices = [&] {
    const int fd = Connect(port);
    const std::string request =
        "GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string got;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (got.find("]}") == std::string::npos && Clock::now() < end) {
      loop.RunOnce(Clock::now() + std::chrono::milliseconds(20));
      got += Arrived(fd, std::chrono::milliseconds(0));
    }
    close(fd);
    return got;
  };
  board.NoteRound(0, true, "", false, WallSeconds());
  for (int i = 0; i < 3; ++i) {
    const std::string got = devices();
    EXPECT_NE(got.find("\"turnaround_ms\":{\"median\":1,\"p99\":10}"), std::string::npos) << got;
  }
  EXPECT_EQ(reads, 1);
  board.NoteRound(0, true, "", false, WallSeconds());
  const std::string after = devices();
  EXPECT_NE(after.find("\"turnaround_ms\":{\"median\":2,\"p99\":20}"), std::string::npos) << after;
  EXPECT_EQ(reads, 2);
  server.Stop();
}

// The daemon's timer is kept while the next timeout only moves later: an idle connection
// is still closed once its timeout passes, after another kept the server busy and left.
TEST(ConnectionTimeout, ClosesAnIdleConnectionOnceItsTimeoutPasses) {
  EventLoop loop;
  DeviceBoard board{{{"boiler", "/dev/A", "/dev/A", 1, 5}}};
  WebLimits limits;
  limits.connection_timeout_s = 1;
  WebServer server(loop, board, WebSources{}, limits);
  ListenAddress address;
  std::string error;
  const int port = FreePort();
  ASSERT_TRUE(ParseListenAddress("127.0.0.1:" + std::to_string(port), address, error)) << error;
  ASSERT_TRUE(server.Start(address, "", WebAccess{}, error)) << error;
  const int idle = Connect(port);
  const int busy = Connect(port);
  ASSERT_GE(idle, 0);
  ASSERT_GE(busy, 0);
  const auto start = Clock::now();
  const std::string request = "GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int answers = 0;
  for (int k = 0; k < 5; ++k) {  // each request moves the daemon's next timeout later
    EXPECT_EQ(send(busy, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string got;
    for (int i = 0; i < 200 && got.find("]}") == std::string::npos; ++i) {
      loop.RunOnce(Clock::now() + std::chrono::milliseconds(10));
      got += Arrived(busy, std::chrono::milliseconds(0));
    }
    if (got.find("]}") != std::string::npos) ++answers;
  }
  close(busy);
  // From here only the timer wakes the daemon.
  bool closed = false;
  while (!closed && Clock::now() < start + std::chrono::seconds(10)) {
    loop.RunOnce(Clock::now() + std::chrono::milliseconds(50));
    char byte = 0;
    closed = recv(idle, &byte, 1, MSG_DONTWAIT) == 0;
  }
  EXPECT_EQ(answers, 5);
  EXPECT_TRUE(closed) << "the idle connection was still open after 10 s";
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));  // not before its timeout
  close(idle);
  server.Stop();
}

}  // namespace
