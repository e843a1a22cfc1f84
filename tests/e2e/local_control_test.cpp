// qrxhost control against a running host: the request goes through the host's socket to
// the simulator's line, its outcome comes back as the device gave it, and it is in the
// audit trail; another user outside the control group is refused and audited.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "history_query.h"
#include "sim_host.h"
#include "unprivileged_open.h"

namespace {

using namespace std::chrono_literals;

constexpr char kSwitchOn[] = R"({"signal_id": "140800280010"})";
// The register the switch writes, as the record carries it (byte 179).
constexpr std::size_t kSwitchByte = 179;

// Connects to `path`, sends `line` and returns the answer line ("" when there is none), or
// "connect: REASON".
std::string Exchange(const std::string& path, const std::string& line) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const std::string why = std::strerror(errno);
    close(fd);
    return "connect: " + why;
  }
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  [[maybe_unused]] const ssize_t n = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer;
  char chunk[512];
  ssize_t got;
  while ((got = recv(fd, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, got);
  close(fd);
  return answer;
}

// True when something accepts connections at `path`.
bool Listening(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

class LocalControl : public ::testing::Test, protected SimHost {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    socket_path = dir.File("control.sock");
  }

  // A host polling the simulator's line with its control socket, once the socket answers.
  void StartPolling(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--port",    port,      "--records",        Records(),
                                     "--history", History(), "--interval",       "0.1",
                                     "--trace",   "off",     "--control-socket", socket_path};
    args.insert(args.end(), extra.begin(), extra.end());
    host = StartHost(args);
    ASSERT_TRUE(WaitUntil([&] { return Listening(socket_path); }, 20s)) << HostErrors();
  }

  // The switch's byte in the newest record line.
  std::string NewestSwitchByte() const {
    std::string byte;
    for (const std::string& line : ReadLines(Records())) {
      Json::Value value;
      if (Json::Reader().parse(line, value) && value.isMember("hex")) {
        byte = value["hex"].asString().substr(kSwitchByte * 2, 2);
      }
    }
    return byte;
  }

  // `status`: 3 after a control that was not acknowledged, as for any control it ran.
  void StopHost(int status = 0) {
    host->Signal(SIGTERM);
    ASSERT_EQ(host->Wait(20s), status) << HostErrors();
  }

  std::string socket_path;
  std::unique_ptr<ChildProcess> host;
};

TEST_F(LocalControl, AControlReachesTheDeviceThroughTheRunningHostAndIsAudited) {
  StartSimulator({});
  StartPolling();
  ASSERT_TRUE(WaitUntil([&] { return !NewestSwitchByte().empty(); }, 20s)) << HostErrors();
  ASSERT_NE(NewestSwitchByte(), "01") << "the switch is off before the control";

  const std::string device = port.substr(port.rfind('/') + 1);
  EXPECT_EQ(RunHost({"control", "--port", port, "--control-socket", socket_path, "320", kSwitchOn},
                    "control"),
            0)
      << HostErrors("control");
  Json::Value answer;
  ASSERT_TRUE(Json::Reader().parse(HostOutput("control"), answer)) << HostOutput("control");
  EXPECT_EQ(answer["outcome"].asString(), "acknowledged");
  EXPECT_EQ(answer["result"].asInt(), 1);
  EXPECT_EQ(answer["device"].asString(), device);
  // The simulator's register moved: a later round reads it back on.
  EXPECT_TRUE(WaitUntil([&] { return NewestSwitchByte() == "01"; }, 20s)) << HostErrors();
  // An unknown code reaches the device too, and comes back as it answered.
  EXPECT_EQ(
      RunHost({"control", "--port", port, "--control-socket", socket_path, "999", "{}"}, "unknown"),
      3);
  EXPECT_NE(HostOutput("unknown").find(R"("outcome":"not recognised")"), std::string::npos)
      << HostOutput("unknown");
  StopHost(3);

  EXPECT_EQ(CountOf(ReadFile(Records()), R"("control":320)"), 1) << "the records' control line";
  const std::string audit = QueryText(
      History(), "SELECT text, device, outcome, result FROM remote_control_audit ORDER BY id");
  EXPECT_EQ(audit, R"({"code":320,"device":")" + device +
                       R"(","request":{"signal_id":"140800280010"}}|)" + device +
                       "|acknowledged|1;" + R"({"code":999,"device":")" + device +
                       R"(","request":{}}|)" + device + "|not recognised|-1;")
      << audit;
  const std::string origin = QueryText(History(), "SELECT topic FROM remote_control_audit");
  const std::string me = "local: user " + std::string(getpwuid(getuid())->pw_name) + " (uid " +
                         std::to_string(getuid()) + "), pid ";
  EXPECT_EQ(origin.rfind(me, 0), 0u) << origin;
  struct stat st {};
  EXPECT_NE(lstat(socket_path.c_str(), &st), 0) << "the socket goes with the host";
}

TEST_F(LocalControl, AnotherUserOutsideTheGroupIsRefusedAndAudited) {
  if (getuid() != 0) GTEST_SKIP() << "needs root, to connect as another user";
  StartSimulator({});
  StartPolling();
  // The socket's mode keeps other users out; opened wide here, the peer check still does.
  ASSERT_EQ(chmod(dir.Path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(socket_path.c_str(), 0666), 0);
  const std::string line = std::string(R"({"device": ")") + port.substr(port.rfind('/') + 1) +
                           R"(", "code": 320, "request": )" + kSwitchOn + "}\n";
  const std::string answer = AsUnprivileged([&] { return Exchange(socket_path, line); });
  EXPECT_EQ(answer,
            "{\"outcome\":\"refused\",\"reason\":\"user nobody (uid 65534) may not control "
            "this host (only its own user, root and the group qrx may)\"}\n");
  // A second refusal is audited but not logged again.
  AsUnprivileged([&] { return Exchange(socket_path, line); });
  StopHost();
  EXPECT_EQ(CountOf(HostErrors(), "refused a request from local: user nobody (uid 65534)"), 1)
      << HostErrors();
  EXPECT_EQ(QueryText(History(), "SELECT device, outcome, result FROM remote_control_audit"),
            "|refused|3;|refused|3;");
  EXPECT_EQ(CountOf(ReadFile(Records()), R"("control")"), 0) << "nothing reached the device";
}

}  // namespace

namespace {

// Without a host on the socket the command sends on a free port itself, and says why it
// cannot when another program holds the port.
TEST_F(LocalControl, WithoutAHostTheCommandUsesAFreePortOrSaysItIsHeld) {
  StartSimulator({});
  const std::string nobody_listens = dir.File("none.sock");
  EXPECT_EQ(
      RunHost({"control", "--port", port, "--control-socket", nobody_listens, "320", kSwitchOn},
              "direct"),
      0)
      << HostErrors("direct");
  EXPECT_NE(HostErrors("direct").find("no host answers on " + nobody_listens), std::string::npos)
      << HostErrors("direct");
  EXPECT_NE(HostErrors("direct").find("acknowledged by the device"), std::string::npos)
      << HostErrors("direct");

  host = StartHost({"--port", port, "--interval", "0.1", "--trace", "off", "--records", Records(),
                    "--control-socket", "off"});
  ASSERT_TRUE(WaitUntil([&] { return !NewestSwitchByte().empty(); }, 20s)) << HostErrors();
  EXPECT_EQ(
      RunHost({"control", "--port", port, "--control-socket", nobody_listens, "320", kSwitchOn},
              "held"),
      1);
  const std::string said = HostErrors("held");
  // The holder as the system names it (under an emulator, the emulator).
  EXPECT_NE(said.find("serial port " + port + ": in use by "), std::string::npos) << said;
  EXPECT_NE(said.find("no host answers on " + nobody_listens), std::string::npos) << said;
  StopHost();
}

// With a site file, only the device named is configured and sent the control; the site
// file's own controls stay unsent.
TEST_F(LocalControl, WithoutAHostASiteDeviceIsSentTheControlAlone) {
  StartSimulator({"--address", "5", "--address", "6"});
  const std::string site = dir.File("site.json");
  std::ofstream(site) << R"({"devices": [
      {"name": "boiler", "port": ")"
                      << port << R"(", "data_id": 300, "config": {"address": 5},
       "controls": [{"code": 999, "request": {}}]},
      {"name": "pump", "port": ")"
                      << port << R"(", "data_id": 301, "config": {"address": 6}}]})";
  const std::string nobody_listens = dir.File("none.sock");
  EXPECT_EQ(RunHost({"control", "--site", site, "--control-socket", nobody_listens, "--timeout",
                     "0.5", "pump", "320", kSwitchOn},
                    "direct"),
            0)
      << HostErrors("direct");
  const std::string said = HostErrors("direct");
  EXPECT_NE(said.find("sending to pump directly"), std::string::npos) << said;
  EXPECT_EQ(CountOf(said, "acknowledged by the device"), 1) << said;
  EXPECT_EQ(CountOf(said, "control 999"), 0) << "the site file's control is not sent: " << said;

  EXPECT_EQ(RunHost({"control", "--site", site, "--control-socket", nobody_listens, "kettle", "320",
                     kSwitchOn},
                    "unknown"),
            1);
  EXPECT_NE(HostErrors("unknown").find("no device \"kettle\""), std::string::npos)
      << HostErrors("unknown");
}

// A control by name is converted through the device's map, the same through the running
// host and without one; a value out of range is refused before anything goes on the line.
TEST_F(LocalControl, AControlByNameIsConvertedThroughTheMapWithOrWithoutAHost) {
  std::ofstream(dir.File("registers.json")) << R"({"5": {"2": 7}})";
  ASSERT_FALSE(StartSimulator({"--verbose", "--registers", dir.File("registers.json")}).empty());
  std::ofstream(dir.File("map.json")) << R"({"registers": [
      {"name": "setpoint", "area": 5, "address": 2, "type": "u8", "scale": 0.25,
       "unit": "C", "writable": true}]})";
  const std::string site = dir.File("site.json");
  std::ofstream(site) << R"({"devices": [{"name": "boiler", "port": ")" << port
                      << R"(", "data_id": 300, "map": "map.json"}]})";
  // Area 5 register 2 is byte 5 of the record (its block starts at register 1, byte 4).
  const auto setpoint_byte = [&](const std::string& records) {
    std::string byte;
    for (const std::string& line : ReadLines(records)) {
      Json::Value value;
      if (Json::Reader().parse(line, value) && value.isMember("hex")) {
        byte = value["hex"].asString().substr(5 * 2, 2);
      }
    }
    return byte;
  };

  host = StartHost({"--site", site, "--records", Records(), "--history", History(), "--interval",
                    "0.1", "--trace", "off", "--control-socket", socket_path});
  ASSERT_TRUE(WaitUntil([&] { return Listening(socket_path); }, 20s)) << HostErrors();
  ASSERT_TRUE(WaitUntil([&] { return setpoint_byte(Records()) == "07"; }, 20s)) << HostErrors();
  EXPECT_EQ(RunHost({"control", "--site", site, "--control-socket", socket_path, "boiler",
                     "setpoint", "21.5"},
                    "named"),
            0)
      << HostErrors("named");
  EXPECT_TRUE(WaitUntil([&] { return setpoint_byte(Records()) == "56"; }, 20s))  // 21.5 / 0.25
      << setpoint_byte(Records());
  EXPECT_EQ(RunHost({"control", "--site", site, "--control-socket", socket_path, "boiler",
                     "setpoint", "99.5"},
                    "too-high"),
            3);
  EXPECT_NE(HostOutput("too-high").find("setpoint: 99.5 is out of range 0 to 63.75"),
            std::string::npos)
      << HostOutput("too-high");
  StopHost();
  EXPECT_EQ(CountOf(ReadFile(Records()), R"("control")"), 1) << "only the one in range was sent";

  const std::string nobody_listens = dir.File("none.sock");
  EXPECT_EQ(RunHost({"control", "--site", site, "--control-socket", nobody_listens, "boiler",
                     "setpoint", "10"},
                    "direct"),
            0)
      << HostErrors("direct");
  EXPECT_EQ(RunHost({"control", "--site", site, "--control-socket", nobody_listens, "boiler",
                     "setpoint", "-1"},
                    "direct-low"),
            3);
  EXPECT_NE(HostErrors("direct-low").find("setpoint: -1 is out of range 0 to 63.75"),
            std::string::npos)
      << HostErrors("direct-low");
  const std::string after = dir.File("after.jsonl");
  ASSERT_EQ(RunHost({"--site", site, "--once", "--records", after}, "after"), 0)
      << HostErrors("after");
  EXPECT_EQ(setpoint_byte(after), "28") << "10 / 0.25 = 40";
  const std::string seen = StopSimulator();
  EXPECT_NE(seen.find(", writes 2,"), std::string::npos)
      << "no write for a refused value: " << seen;
}

}  // namespace
