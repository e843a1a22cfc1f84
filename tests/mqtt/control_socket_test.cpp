// The local control socket: its request lines, who may use it, and the protocol's edge
// cases against a server on a real event loop, with the device's line played by the test.

#include "control_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// ---- Request lines.

struct LineCase {
  const char* line;
  const char* reason;  ///< empty: accepted
  int code;
  const char* json;
};

TEST(LocalRequestLine, IsReadStrictly) {
  const LineCase cases[] = {
      {R"({"device": "boiler", "code": 320, "request": {"signal_id": "140800280010"}})", "", 320,
       R"({"signal_id":"140800280010"})"},
      {R"({"device": "b", "code": -5, "request": {}})", "", -5, "{}"},
      {R"({"device": "b", "code": 310, "request": {"signal_id": "x", "SetValue": "25"}})", "", 310,
       R"({"SetValue":"25","signal_id":"x"})"},
      {"not json", "not valid JSON", 0, ""},
      {R"({"device": "b", "code": 1, "request": {}} x)", "not valid JSON", 0, ""},
      {"[1, 2]", "must be a JSON object", 0, ""},
      {R"({"code": 1, "request": {}})", "\"device\" must be a text that is not empty", 0, ""},
      {R"({"device": "", "code": 1, "request": {}})", "\"device\" must be a text", 0, ""},
      {R"({"device": 7, "code": 1, "request": {}})", "\"device\" must be a text", 0, ""},
      {R"({"device": "b", "request": {}})", "needs \"code\"", 0, ""},
      {R"({"device": "b", "code": 1})", "needs \"request\"", 0, ""},
      {R"({"device": "b", "code": 1.0, "request": {}})", "the code must be a whole number", 0, ""},
      {R"({"device": "b", "code": 2147483648, "request": {}})", "the code must be a whole", 0, ""},
      {R"({"device": "b", "code": "1", "request": {}})", "the code must be a whole number", 0, ""},
      {R"({"device": "b", "code": 1, "request": []})", "the request must be a JSON object", 0, ""},
      {R"({"device": "b", "code": 1, "request": {"SetValue": 256}})", "\"SetValue\" must be", 0,
       ""},
      {R"({"device": "b", "code": 1, "request": {"signal_id": ""}})", "\"signal_id\" must be", 0,
       ""},
      {R"({"device": "b", "code": 1, "request": {}, "id": 4})", "unknown member \"id\"", 0, ""},
      {R"({"device": "b", "name": "pump", "code": 1})", "unknown member \"code\"", 0, ""},
      {R"({"device": "b", "name": "pump"})", "needs \"value\"", 0, ""},
      {R"({"device": "b", "name": "", "value": 1})", "\"name\" must be a text", 0, ""},
      {R"({"device": "b", "name": "pump", "value": [1]})", "\"value\" must be a number or a text",
       0, ""},
      {R"({"device": "b", "name": "pump", "value": true})", "\"value\" must be a number or", 0, ""},
  };
  for (const LineCase& c : cases) {
    LocalRequest request;
    std::string reason;
    const bool ok = ParseLocalRequest(c.line, request, reason);
    if (*c.reason == '\0') {
      ASSERT_TRUE(ok) << c.line << ": " << reason;
      EXPECT_EQ(request.form, LocalRequest::Form::kCode) << c.line;
      EXPECT_EQ(request.control.code, c.code) << c.line;
      EXPECT_EQ(request.control.json, c.json) << c.line;
    } else {
      EXPECT_FALSE(ok) << c.line;
      EXPECT_NE(reason.find(c.reason), std::string::npos) << c.line << ": " << reason;
    }
  }
}

TEST(LocalRequestLine, ANamedRequestKeepsItsValueAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"device": "b", "name": "setpoint", "value": 21.5})", "21.5"},
      {R"({"device": "b", "name": "setpoint", "value": "on"})", "on"},
      {R"({"device": "b", "name": "setpoint", "value": -3})", "-3"},
  };
  for (const auto& c : cases) {
    LocalRequest request;
    std::string reason;
    ASSERT_TRUE(ParseLocalRequest(c.first, request, reason)) << c.first << ": " << reason;
    EXPECT_EQ(request.form, LocalRequest::Form::kNamed);
    EXPECT_EQ(request.device, "b");
    EXPECT_EQ(request.name, "setpoint");
    EXPECT_EQ(request.value_text, c.second);
  }
}

// ---- Who may control the host.

TEST(LocalPeers, TheOwnUserRootAndTheGroupMayControl) {
  struct Case {
    uid_t uid;
    std::vector<gid_t> groups;
    std::optional<gid_t> group;
    bool allowed;
  };
  const Case cases[] = {
      {0, {0}, std::nullopt, true},             // root
      {998, {998}, std::nullopt, true},         // the host's own user
      {1000, {1000, 27}, std::nullopt, false},  // no control group on this system
      {1000, {1000, 27, 120}, 120, true},       // a supplementary group
      {1000, {120}, 120, true},                 // the primary group
      {1000, {1000, 27}, 120, false},           // not in it
      {65534, {65534}, 120, false},
  };
  for (const Case& c : cases) {
    PeerPolicy policy;
    policy.own_uid = 998;
    policy.group = c.group;
    PeerIdentity peer;
    peer.uid = c.uid;
    peer.groups = c.groups;
    EXPECT_EQ(PeerMayControl(policy, peer), c.allowed) << "uid " << c.uid;
  }
}

// ---- The server on a loop.

struct Audited {
  std::vector<AuditJob> jobs;
  std::size_t Count(bool finish) const {
    std::size_t n = 0;
    for (const AuditJob& j : jobs) n += j.finish == finish;
    return n;
  }
};

class ControlSocketServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    path = dir.File("control.sock");
    Start({});
  }

  void Start(ControlSocket::Limits limits, PeerPolicy policy = {geteuid(), std::nullopt}) {
    server = std::make_unique<ControlSocket>(
        events, policy, std::vector<std::string>{"boiler", "pump"},
        [this](const std::string& line) { log.push_back(line); },
        [this](AuditJob job) { audit.jobs.push_back(std::move(job)); }, limits);
    server->SetControlSink(
        [this](const std::string& device, ControlRequest request, ControlSocket::ControlDone done) {
          queued.push_back({device, request.code, request.json, std::move(done)});
          return true;
        });
  }

  int Connect() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Runs the loop until `done` or a generous bound.
  template <typename Done>
  bool PumpUntil(Done done) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      events.RunOnce(std::chrono::steady_clock::now() + 20ms);
    }
    return true;
  }

  // What the client reads until the server closes: its answer, if any.
  std::string ReadAll(int fd) {
    std::string got;
    bool closed = false;
    PumpUntil([&] {
      char chunk[512];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
      closed = n == 0 || (n < 0 && errno != EAGAIN);
      return closed;
    });
    close(fd);
    return got;
  }

  void Send(int fd, const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }

  struct Queued {
    std::string device;
    int code;
    std::string json;
    ControlSocket::ControlDone done;
  };

  TempDir dir;
  std::string path;
  EventLoop events;
  std::vector<std::string> log;
  Audited audit;
  std::vector<Queued> queued;
  std::unique_ptr<ControlSocket> server;
};

TEST_F(ControlSocketServer, AnAcceptedRequestIsAnsweredWithTheDevicesOutcome) {
  std::string error;
  ASSERT_TRUE(server->Listen(path, error)) << error;
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  Send(fd, R"({"device": "pump", "code": 320, "request": {"signal_id": "1408"}})"
           "\n");
  ASSERT_TRUE(PumpUntil([&] { return !queued.empty(); }));
  EXPECT_EQ(queued[0].device, "pump");
  EXPECT_EQ(queued[0].code, 320);
  EXPECT_EQ(queued[0].json, R"({"signal_id":"1408"})");
  // The connection waits for the outcome; then it has its answer and is closed.
  events.RunOnce(std::chrono::steady_clock::now() + 20ms);
  EXPECT_EQ(server->Connections(), 1u);
  queued[0].done(3, "refused", "refused by the device");
  const std::string answer = ReadAll(fd);
  EXPECT_EQ(answer, R"({"code":320,"device":"pump","outcome":"refused","result":3,)"
                    R"("text":"refused by the device"})"
                    "\n");
  ASSERT_EQ(audit.jobs.size(), 2u);
  EXPECT_EQ(audit.jobs[0].outcome, "queued");
  EXPECT_EQ(audit.jobs[0].device, "pump");
  EXPECT_EQ(audit.jobs[0].topic.rfind("local: user ", 0), 0u) << audit.jobs[0].topic;
  EXPECT_NE(audit.jobs[0].topic.find("pid " + std::to_string(getpid())), std::string::npos)
      << audit.jobs[0].topic;
  EXPECT_TRUE(audit.jobs[1].finish);
  EXPECT_EQ(audit.jobs[1].key, audit.jobs[0].key);
  EXPECT_EQ(audit.jobs[1].result, 3);
  EXPECT_EQ(server->Connections(), 0u);
}

// What a client does, and what it is told (empty: nothing, the connection just closes).
struct EdgeCase {
  const char* name;
  std::string sent;  ///< nothing at all: a silent client
  bool close_after_sending;
  const char* answer;
  bool queued;
};

TEST_F(ControlSocketServer, EdgeCasesAreRefusedOrDroppedWithoutHarm) {
  server.reset();
  Start({std::chrono::milliseconds(200), std::chrono::milliseconds(60000)});
  std::string error;
  ASSERT_TRUE(server->Listen(path, error)) << error;
  const EdgeCase cases[] = {
      {"too long", std::string(5000, 'x'), false, "longer than 4096 bytes", false},
      {"too long with a line", std::string(4200, ' ') + "{}\n", false, "longer than 4096 bytes",
       false},
      {"not JSON", "hello\n", false, "the request is not valid JSON", false},
      {"unknown device",
       R"({"device": "kettle", "code": 1, "request": {}})"
       "\n",
       false, "no device of that name", false},
      {"by name",
       R"({"device": "pump", "name": "speed", "value": 3})"
       "\n",
       false, "controls by name are not available", false},
      {"silent client", "", false, "no complete request line within 200 ms", false},
      {"half a line, then silence", R"({"device": "pump")", false, "no complete request line",
       false},
      {"gone before its request was whole", R"({"device")", true, "", false},
      {"gone before the answer",
       R"({"device": "pump", "code": 7, "request": {}})"
       "\n",
       true, "", true},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    queued.clear();
    audit.jobs.clear();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    if (!c.sent.empty()) Send(fd, c.sent);
    if (c.close_after_sending) {
      shutdown(fd, SHUT_WR);
      if (c.queued) {
        ASSERT_TRUE(PumpUntil([&] { return !queued.empty(); }));
      }
      close(fd);
      ASSERT_TRUE(PumpUntil([&] { return server->Connections() == 0; }));
    } else {
      const std::string answer = ReadAll(fd);
      if (*c.answer == '\0') {
        EXPECT_EQ(answer, "");
      } else {
        EXPECT_EQ(answer.rfind(R"({"outcome":"refused","reason":")", 0), 0u) << answer;
        EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
        EXPECT_EQ(answer.back(), '\n');
        ASSERT_EQ(audit.Count(false), 1u) << "the refusal is audited";
        EXPECT_EQ(audit.jobs[0].outcome, "refused");
        EXPECT_LE(audit.jobs[0].text.size(), ControlSocket::kMaxRequest);
      }
    }
    EXPECT_EQ(queued.size(), c.queued ? 1u : 0u);
    if (c.queued) {
      // The device's outcome of a request whose client went still goes to the audit.
      queued[0].done(1, "acknowledged", "acknowledged by the device");
      ASSERT_EQ(audit.Count(true), 1u);
      EXPECT_EQ(audit.jobs.back().outcome, "acknowledged");
    }
    EXPECT_EQ(server->Connections(), 0u);
  }
}

TEST_F(ControlSocketServer, AnOutcomeLaterThanTheBoundIsAnsweredPending) {
  server.reset();
  Start({std::chrono::milliseconds(3000), std::chrono::milliseconds(100)});
  std::string error;
  ASSERT_TRUE(server->Listen(path, error)) << error;
  const int fd = Connect();
  Send(fd, R"({"device": "boiler", "code": 5, "request": {}})"
           "\n");
  const std::string answer = ReadAll(fd);
  EXPECT_NE(answer.find(R"("outcome":"pending")"), std::string::npos) << answer;
  ASSERT_EQ(queued.size(), 1u);
  queued[0].done(1, "acknowledged", "acknowledged by the device");
  ASSERT_EQ(audit.Count(true), 1u) << "the outcome still reaches the audit";
  EXPECT_EQ(audit.jobs.back().result, 1);
}

TEST_F(ControlSocketServer, ADeviceTakesAFewWaitingControlsAtATime) {
  std::string error;
  ASSERT_TRUE(server->Listen(path, error)) << error;
  const std::string line = R"({"device": "pump", "code": 1, "request": {}})"
                           "\n";
  // Clients that send and go leave their controls queued; the ninth is refused.
  for (int i = 0; i < 9; ++i) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    Send(fd, line);
    shutdown(fd, SHUT_WR);
    if (i < 8) {
      ASSERT_TRUE(PumpUntil([&] { return queued.size() == static_cast<std::size_t>(i) + 1; }));
      close(fd);
    } else {
      const std::string answer = ReadAll(fd);
      EXPECT_NE(answer.find("too many local controls are waiting for this device"),
                std::string::npos)
          << answer;
    }
  }
  EXPECT_EQ(queued.size(), 8u);
  // One ends: there is room for one more, on that device; another device has its own.
  queued[0].done(1, "acknowledged", "acknowledged by the device");
  for (const char* device : {"pump", "boiler"}) {
    const int fd = Connect();
    Send(fd, std::string(R"({"device": ")") + device +
                 R"(", "code": 1, "request": {}})"
                 "\n");
    const std::size_t before = queued.size();
    ASSERT_TRUE(PumpUntil([&] { return queued.size() == before + 1; })) << device;
    close(fd);
  }
}

// A child that becomes nobody with `groups` as its supplementary groups, connects, sends
// `line` and reports the answer through a pipe, while the test runs the server's loop.
// Whether SO_PEERGROUPS tells a peer's supplementary groups here: a child that took
// `group` as its second connects to `path` (user-mode emulators answer the option, but
// not rightly).
bool PeerGroupsAreGiven(const std::string& path, gid_t group) {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const auto* where = reinterpret_cast<const sockaddr*>(&address);
  if (listener < 0 || bind(listener, where, sizeof address) != 0 || listen(listener, 1) != 0) {
    if (listener >= 0) close(listener);
    return false;
  }
  const pid_t child = fork();
  if (child == 0) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Two groups: an emulator that reads the option as one number gives only the first.
    const gid_t groups[] = {group - 1, group};
    if (setgroups(2, groups) == 0) connect(fd, where, sizeof address);
    _exit(0);
  }
  bool given = false;
  const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer >= 0) {
    gid_t groups[64];
    socklen_t len = sizeof groups;
    if (getsockopt(peer, SOL_SOCKET, SO_PEERGROUPS, groups, &len) == 0) {
      const gid_t* begin = groups;
      const gid_t* end = begin + len / sizeof(gid_t);
      given = std::find(begin, end, group) != end;
    }
    close(peer);
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(listener);
  unlink(path.c_str());
  return given;
}

TEST_F(ControlSocketServer, ASupplementaryGroupOfThePeersProcessLetsItIn) {
  if (getuid() != 0) GTEST_SKIP() << "needs root, to connect as another user";
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kControlGroup = 4242;  // a group of the child's own, no name needed
  if (!PeerGroupsAreGiven(dir.File("groups.sock"), kControlGroup)) {
    GTEST_SKIP() << "the kernel (or emulator) gives no peer's groups; the host reads the "
                    "group database instead";
  }
  struct Case {
    std::vector<gid_t> groups;
    bool allowed;
  };
  const Case cases[] = {
      {{kControlGroup}, true}, {{100, kControlGroup}, true}, {{100}, false}, {{}, false}};
  ASSERT_EQ(chmod(dir.Path().c_str(), 0711), 0);
  for (const Case& c : cases) {
    server.reset();
    Start({}, PeerPolicy{0, kControlGroup});
    std::string error;
    ASSERT_TRUE(server->Listen(path, error)) << error;
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string said = "cannot drop to nobody";
      if (setgroups(c.groups.size(), c.groups.data()) == 0 && setgid(kNobody) == 0 &&
          setuid(kNobody) == 0) {
        said = "connect failed";
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
          const char line[] = "{\"device\": \"kettle\", \"code\": 1, \"request\": {}}\n";
          [[maybe_unused]] const ssize_t n = send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
          said.clear();
          char chunk[512];
          ssize_t got;
          while ((got = recv(fd, chunk, sizeof chunk, 0)) > 0) said.append(chunk, got);
        }
      }
      [[maybe_unused]] const ssize_t n = write(out[1], said.data(), said.size());
      _exit(0);
    }
    close(out[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string answer;
    PumpUntil([&] {
      char chunk[512];
      const ssize_t n = read(out[0], chunk, sizeof chunk);
      if (n > 0) answer.append(chunk, static_cast<std::size_t>(n));
      return n == 0;
    });
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Let in, it gets as far as the device's name; kept out, it is told why.
    EXPECT_NE(answer.find(c.allowed ? "no device of that name" : "may not control this host"),
              std::string::npos)
        << answer;
  }
}

TEST_F(ControlSocketServer, RefusalsBeyondTheBoundAreCountedNotLoggedOneByOne) {
  std::string error;
  ASSERT_TRUE(server->Listen(path, error)) << error;
  for (int i = 0; i < 30; ++i) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    Send(fd, "nonsense\n");
    ReadAll(fd);
  }
  EXPECT_EQ(log.size(), 1u) << "one log line in the minute";
  EXPECT_EQ(audit.Count(false), 10u) << "ten audited one by one";
  server->Stop();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find("refused 29 more requests"), std::string::npos) << log[1];
  ASSERT_EQ(audit.jobs.size(), 11u);
  EXPECT_NE(audit.jobs.back().reason.find("20 more refused requests"), std::string::npos)
      << audit.jobs.back().reason;
}

TEST_F(ControlSocketServer, TheSocketIsMadeSafelyAndRemovedAtTheEnd) {
  std::string error;
  // A socket nobody listens on is stale: it is replaced.
  {
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(stale);
  }
  ASSERT_TRUE(server->Listen(path, error)) << error;
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // A live one means another host: a clear error, and the live socket stays.
  ControlSocket second(
      events, PeerPolicy{}, {}, [](const std::string&) {}, [](AuditJob) {},
      ControlSocket::Limits{});
  EXPECT_FALSE(second.Listen(path, error));
  EXPECT_NE(error.find("another host is listening on it"), std::string::npos) << error;
  EXPECT_EQ(lstat(path.c_str(), &st), 0);

  server->Stop();
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "removed on stop";

  // What is not a socket is left alone: a file, a symbolic link (even to a socket's place).
  const std::string file = dir.File("file");
  std::ofstream(file) << "keep";
  const std::string link = dir.File("link");
  ASSERT_EQ(symlink(dir.File("elsewhere.sock").c_str(), link.c_str()), 0);
  for (const std::string& p : {file, link}) {
    error.clear();
    EXPECT_FALSE(second.Listen(p, error)) << p;
    EXPECT_NE(error.find("not a socket is there; it is left alone"), std::string::npos) << error;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  }
  EXPECT_NE(lstat(dir.File("elsewhere.sock").c_str(), &st), 0) << "nothing made through the link";
}

}  // namespace
