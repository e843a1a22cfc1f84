// The history routes of a web server on an event loop of the test's own: a query that
// takes long holds only the worker, never the loop, whose timers keep firing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "history.h"
#include "temp_dir.h"
#include "web_server.h"

namespace {

using namespace std::chrono_literals;

// One HTTP/1.1 GET to 127.0.0.1:`port` and what came back before the server closed, within
// `limit` ("" when nothing did).
std::string Get(std::uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return got;
}

// The loop on a thread of its own, with a timer every 5 ms that counts its calls, as the
// poll loop's rounds would go on.
class LoopThread {
 public:
  explicit LoopThread(std::function<void(EventLoop&)> setup) {
    thread_ = std::thread([this, setup] {
      setup(loop_);
      Tick();
      while (!stop_) loop_.RunOnce(EventLoop::Clock::now() + 20ms);
    });
  }
  ~LoopThread() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t Ticks() const { return ticks_; }
  /// Runs `fn` on the loop's thread at its next tick and waits until it has run: the
  /// loop is not to be touched from another thread.
  void RunOnLoop(const std::function<void()>& fn) {
    std::atomic<bool> ran{false};
    {
      std::lock_guard<std::mutex> lock(m_);
      pending_.push_back([&] {
        fn();
        ran = true;
      });
    }
    while (!ran) std::this_thread::sleep_for(1ms);
  }

 private:
  void Tick() {
    ++ticks_;
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> lock(m_);
      due.swap(pending_);
    }
    for (const auto& fn : due) fn();
    loop_.AddTimer(EventLoop::Clock::now() + 5ms, [this] { Tick(); });
  }
  EventLoop loop_;
  std::mutex m_;
  std::vector<std::function<void()>> pending_;
  std::atomic<std::uint64_t> ticks_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An audit source that holds its worker until the test lets it go.
struct Hold {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;

  void Enter() {
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return released; });
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, 20s, [&] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    cv.notify_all();
  }
};

// A server whose audit source holds the worker until the test lets it go, on a loop of
// its own; it stops and goes on the loop's thread, as it runs.
class HeldAudit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    std::string error;
    ASSERT_TRUE(HistoryStore::Open(dir_.File("h.db"), error)) << error;
    WebSources sources;
    sources.history_path = dir_.File("h.db");
    sources.audit = [this](HistoryStore&, const std::string& device, std::size_t limit,
                           std::vector<AuditLine>& lines, std::string&) {
      hold_.Enter();
      lines.push_back({"T1", "web:anna", device + " " + std::to_string(limit), "acknowledged", 1,
                       std::nullopt});
      return true;
    };
    std::atomic<std::uint16_t> port{0};
    loop_ = std::make_unique<LoopThread>([this, sources, &port](EventLoop& l) {
      server_ = std::make_unique<WebServer>(l, board_, sources);
      ListenAddress address;
      if (ParseListenAddress("127.0.0.1:0", address, start_error_) &&
          server_->Start(address, "", WebAccess{}, start_error_)) {
        port = server_->Port();
      } else {
        port = 1;  // nothing listens there
      }
    });
    while (port == 0) std::this_thread::sleep_for(1ms);
    port_ = port;
    ASSERT_TRUE(start_error_.empty()) << start_error_;
  }
  void TearDown() override {
    hold_.Release();
    loop_->RunOnLoop([&] { server_.reset(); });
    loop_.reset();
  }

  TempDir dir_;
  Hold hold_;
  DeviceBoard board_{{{"boiler", "/dev/ttyUSB0", "/dev/ttyUSB0", 2.0, 10.0}}};
  std::unique_ptr<WebServer> server_;
  std::unique_ptr<LoopThread> loop_;
  std::string start_error_;
  std::uint16_t port_ = 0;
};

TEST_F(HeldAudit, ASlowQueryHoldsTheWorkerNotTheLoop) {
  std::string audit;
  std::thread client([&] { audit = Get(port_, "/api/devices/boiler/audit?limit=7", 30s); });
  ASSERT_TRUE(hold_.WaitEntered()) << "the audit source was not called";
  // While the worker is held the loop goes on: its timer fires and other requests are
  // answered.
  const std::uint64_t before = loop_->Ticks();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (loop_->Ticks() < before + 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const std::uint64_t during = loop_->Ticks() - before;
  const std::string devices = Get(port_, "/api/devices", 10s);
  hold_.Release();
  client.join();
  EXPECT_GE(during, 20u) << "the loop stood still while the query ran";
  EXPECT_NE(devices.find("HTTP/1.1 200"), std::string::npos) << devices;
  EXPECT_NE(audit.find("HTTP/1.1 200"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"({"audit":[{"received":"T1","origin":"web:anna","text":"boiler 7")"),
            std::string::npos)
      << audit;
}

// With the worker held, queries queue up to the bound; the next is told to come back.
TEST_F(HeldAudit, QueriesBeyondTheQueueAreToldToTryAgain) {
  std::vector<std::thread> waiting;
  std::vector<std::string> answers(40);
  std::vector<std::atomic<bool>> done(answers.size());
  std::string refused;
  for (std::size_t i = 0; i < answers.size() && refused.empty(); ++i) {
    // Each asks and waits; one asked while the queue is full comes back at once.
    waiting.emplace_back([&, i] {
      answers[i] = Get(port_, "/api/devices/boiler/audit", 30s);
      done[i] = true;
    });
    if (i == 0) {
      ASSERT_TRUE(hold_.WaitEntered());
    }
    for (int spin = 0; spin < 40 && !done[i]; ++spin) std::this_thread::sleep_for(5ms);
    if (done[i] && answers[i].find("HTTP/1.1 503") != std::string::npos) refused = answers[i];
  }
  hold_.Release();
  for (auto& t : waiting) t.join();
  ASSERT_FALSE(refused.empty()) << "no query was refused";
  EXPECT_NE(refused.find("Retry-After: 1"), std::string::npos) << refused;
  EXPECT_NE(refused.find(R"({"error":"too many history queries at once; try again later"})"),
            std::string::npos)
      << refused;
  std::size_t answered = 0;
  for (const std::string& a : answers) answered += a.find("HTTP/1.1 200") != std::string::npos;
  EXPECT_GE(answered, 17u) << "the one held and the 16 that waited are answered";
}

// A server with `sources` on a loop of its own while `body` asks it at its port; it
// stops and goes on the loop's thread, as it runs.
void Serve(const WebSources& sources, const std::function<void(std::uint16_t port)>& body) {
  DeviceBoard board({{"boiler", "/dev/ttyUSB0", "/dev/ttyUSB0", 2.0, 10.0}});
  std::unique_ptr<WebServer> server;
  std::atomic<std::uint16_t> port{0};
  LoopThread loop([&](EventLoop& l) {
    server = std::make_unique<WebServer>(l, board, sources);
    ListenAddress address;
    std::string why;
    port = ParseListenAddress("127.0.0.1:0", address, why) &&
                   server->Start(address, "", WebAccess{}, why)
               ? server->Port()
               : 1;
  });
  while (port == 0) std::this_thread::sleep_for(1ms);
  body(port);
  loop.RunOnLoop([&] { server.reset(); });
}

// Without a history there is nothing to read: 404 with why, before any query is posted.
TEST(WebHistory, AHostWithoutHistoryAnswers404) {
  Serve(WebSources{}, [](std::uint16_t port) {
    for (const char* path : {"/api/devices/boiler/records", "/api/devices/boiler/audit"}) {
      const std::string got = Get(port, path, 10s);
      EXPECT_NE(got.find("HTTP/1.1 404"), std::string::npos) << path << ": " << got;
      EXPECT_NE(got.find(R"({"error":"this host keeps no history"})"), std::string::npos) << got;
    }
  });
}

// A history that cannot be opened is a 500 naming it; the next query tries it afresh.
TEST(WebHistory, AHistoryThatCannotBeOpenedIsTriedAgainByTheNextQuery) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  WebSources sources;
  sources.history_path = dir.File("later.db");
  Serve(sources, [&](std::uint16_t port) {
    const std::string missing = Get(port, "/api/devices/boiler/records", 10s);
    EXPECT_NE(missing.find("HTTP/1.1 500"), std::string::npos) << missing;
    EXPECT_NE(missing.find("history " + dir.File("later.db")), std::string::npos) << missing;
    std::string error;
    auto store = HistoryStore::Open(dir.File("later.db"), error);
    ASSERT_TRUE(store) << error;
    const unsigned char bytes[2] = {1, 2};
    const std::int64_t taken = std::time(nullptr) - 10;
    ASSERT_TRUE(store->Append("boiler", "t", taken, 1, 5112, bytes, 2, error)) << error;
    const std::string found = Get(port, "/api/devices/boiler/records", 10s);
    EXPECT_NE(found.find("HTTP/1.1 200"), std::string::npos) << found;
    EXPECT_NE(found.find(R"("values":null}],"thinned":false})"), std::string::npos) << found;
  });
}

}  // namespace
