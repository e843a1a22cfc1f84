// The web console against a running host polling simulators: the API's answers, its
// event stream, its limits and what it refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_host.h"
#include "web_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A table's line split at runs of two spaces or more.
std::vector<std::string> Columns(const std::string& line) {
  std::vector<std::string> columns;
  std::size_t start = 0;
  while (start < line.size()) {
    std::size_t gap = line.find("  ", start);
    if (gap == std::string::npos) gap = line.size();
    columns.push_back(line.substr(start, gap - start));
    start = line.find_first_not_of(' ', gap);
    if (start == std::string::npos) break;
  }
  return columns;
}

class WebConsole : public ::testing::Test, protected SimHost {
 protected:
  // Three devices on two lines, "b5" alone on its own; the host serves the console on a
  // port the kernel picks, with a web root of two files.
  void StartHostWithConsole(std::vector<std::string> extra = {}) {
    const std::string a = StartSimulator({"--address", "5", "--address", "6"}, "a");
    const std::string b = StartSimulator({"--address", "5"}, "b");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    line_a_ = a;
    line_b_ = b;
    std::ofstream(dir.File("site.json")) << R"({"interval": 0.3, "timeout": 0.5, "devices": [
      {"name": "a5", "port": ")" + a + R"(", "data_id": 1, "config": {"address": 5}},
      {"name": "a6", "port": ")" + a + R"(", "data_id": 2, "config": {"address": 6}},
      {"name": "b5", "port": ")" + b + R"(", "data_id": 3}]})";
    mkdir(dir.File("www").c_str(), 0755);
    mkdir(dir.File("www/static").c_str(), 0755);
    std::ofstream(dir.File("www/index.html"))
        << "<p>overview</p><script type=\"module\" src=\"/static/app.js\"></script>";
    std::ofstream(dir.File("www/static/app.js")) << "let x = 1;";
    std::vector<std::string> args = {"--site",      dir.File("site.json"), "--http",
                                     "127.0.0.1:0", "--http-root",         dir.File("www")};
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = StartHost(args);
    port_ = WaitForPort();
    ASSERT_GT(port_, 0) << HostErrors();
  }

  int WaitForPort() {
    for (const auto end = Clock::now() + 15s; Clock::now() < end;) {
      if (const int served = ServedPort(HostErrors(), "127.0.0.1")) return served;
      if (host_->Wait(50ms)) return -1;
    }
    return -1;
  }

  // The devices' answer once `ready` holds for it, within `limit`.
  Json::Value DevicesWhen(const std::function<bool(const Json::Value&)>& ready,
                          std::chrono::milliseconds limit = 15s) {
    Json::Value v;
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      v = Parse(Get(port_, "/api/devices").body);
      if (ready(v)) return v;
      std::this_thread::sleep_for(50ms);
    }
    return v;
  }

  static std::string StateOf(const Json::Value& v, const std::string& name) {
    for (const Json::Value& d : v["devices"]) {
      if (d["name"].asString() == name) return d["state"].asString();
    }
    return "";
  }

  void TearDown() override {
    if (host_) {
      host_->Signal(SIGTERM);
      host_->Wait(10s);
    }
  }

  std::unique_ptr<ChildProcess> host_;
  int port_ = -1;
  std::string line_a_, line_b_;
};

TEST_F(WebConsole, DevicesShowThreeDevicesOnTwoLines) {
  StartHostWithConsole();
  const Json::Value v = DevicesWhen([](const Json::Value& d) {
    return StateOf(d, "a5") == "answering" && StateOf(d, "a6") == "answering" &&
           StateOf(d, "b5") == "answering";
  });
  ASSERT_EQ(v["devices"].size(), 3u) << v;
  const struct {
    const char* name;
    std::string line;
  } expected[] = {{"a5", line_a_}, {"a6", line_a_}, {"b5", line_b_}};
  for (unsigned i = 0; i < 3; ++i) {
    const Json::Value& d = v["devices"][i];
    EXPECT_EQ(d["name"].asString(), expected[i].name);
    EXPECT_EQ(d["line"].asString(), expected[i].line);
    EXPECT_EQ(d["state"].asString(), "answering");
    EXPECT_GE(d["rounds_completed"].asUInt64(), 1u);
    EXPECT_TRUE(d["why"].isNull());
    EXPECT_DOUBLE_EQ(d["timeout_s"].asDouble(), 0.5);
    EXPECT_DOUBLE_EQ(d["interval_s"].asDouble(), 0.3);
  }
  EXPECT_EQ(v["host"]["version"].asString(), "0.1.0");
  const Answer one = Get(port_, "/api/devices/a6");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(Parse(one.body)["name"].asString(), "a6");
  EXPECT_EQ(Get(port_, "/api/devices/nobody").status, 404);
}

// A device whose simulator stops answering turns "not answering" (silence) when its
// exchange is abandoned; the others stay answering.
TEST_F(WebConsole, SilentDeviceTurnsNotAnswering) {
  StartHostWithConsole();
  ASSERT_EQ(
      StateOf(DevicesWhen([](const Json::Value& d) { return StateOf(d, "b5") == "answering"; }),
              "b5"),
      "answering");
  Simulator("b").Signal(SIGSTOP);
  const Json::Value v =
      DevicesWhen([](const Json::Value& d) { return StateOf(d, "b5") == "not answering"; });
  Simulator("b").Signal(SIGCONT);
  ASSERT_EQ(StateOf(v, "b5"), "not answering") << v;
  for (const Json::Value& d : v["devices"]) {
    if (d["name"].asString() != "b5") {
      EXPECT_EQ(d["state"].asString(), "answering") << d;
      continue;
    }
    EXPECT_EQ(d["why"].asString(), "silence");
    EXPECT_GE(d["rounds_abandoned"].asUInt64(), 1u);
    EXPECT_TRUE(d["since"].isString());
  }
}

TEST_F(WebConsole, EventStreamDeliversDeviceAndRecordEvents) {
  StartHostWithConsole();
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const std::string got = ReadUntil(fd, 15s, [](const std::string& s) {
    return s.find("event: record\ndata: {\"device\":\"b5\"") != std::string::npos &&
           s.find("event: device\ndata: {\"name\":\"a6\"") != std::string::npos;
  });
  close(fd);
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find("event: record\ndata: {\"device\":\"b5\""), std::string::npos) << got;
  EXPECT_NE(got.find("event: device\ndata: {\"name\":\"a6\""), std::string::npos) << got;
}

// A stop with streams open (one waiting for its next event) ends the host as usual.
TEST_F(WebConsole, StopsWithEventStreamsOpen) {
  StartHostWithConsole();
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ReadUntil(fd, 10s,
            [](const std::string& got) { return got.find("event: device") != std::string::npos; });
  host_->Signal(SIGTERM);
  const auto status = host_->Wait(10s);
  close(fd);
  host_.reset();
  ASSERT_TRUE(status.has_value()) << "the host did not stop";
  EXPECT_EQ(*status, 0) << HostErrors();
}

TEST_F(WebConsole, BoundsAndRefusals) {
  StartHostWithConsole();
  const std::string long_body(5000, 'a');
  const struct {
    const char* what;
    std::string request;
    int status;
    const char* body_part;
  } cases[] = {
      {"body too long",
       "POST /api/devices/a5/control HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
       "Content-Length: 5000\r\n\r\n" +
           long_body,
       413, "longer than 4096 bytes"},
      {"control without login",
       "POST /api/devices/a5/control HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
       "Content-Length: 29\r\n\r\n{\"name\": \"setpoint\", \"value\":1}",
       403, "nobody can log in"},
      {"control of an unknown device, refused before its name is looked up",
       "POST /api/devices/zz/control HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
       "Content-Length: 2\r\n\r\n{}",
       403, "nobody can log in"},
      {"path traversal",
       "GET /static/../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404,
       "not found"},
      {"encoded traversal",
       "GET /static/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404,
       "not found"},
      {"no directory listing", "GET /static/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404,
       "not found"},
      {"too long a path",
       "GET /" + std::string(3000, 'p') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 414,
       ""},
      {"the overview page", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200,
       "<p>overview</p>"},
      {"a script", "GET /static/app.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200,
       "let x = 1;"},
      {"records of a host without a history",
       "GET /api/devices/a5/records HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404,
       "{\"error\":\"this host keeps no history\"}"},
      {"the audit of a host without a history",
       "GET /api/devices/a5/audit HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404,
       "{\"error\":\"this host keeps no history\"}"},
  };
  for (const auto& c : cases) {
    const Answer a = Request(port_, c.request);
    EXPECT_EQ(a.status, c.status) << c.what << "\n" << a.head;
    EXPECT_NE(a.body.find(c.body_part), std::string::npos) << c.what << ": " << a.body;
    EXPECT_NE(a.head.find("Content-Security-Policy: default-src 'self'; script-src 'self'; "
                          "style-src 'self'; img-src 'self' data:; connect-src 'self'; "
                          "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"),
              std::string::npos)
        << c.what;
    EXPECT_NE(a.head.find("X-Content-Type-Options: nosniff"), std::string::npos) << c.what;
  }
  const struct {
    const char* path;
    const char* type;
  } types[] = {{"/", "text/html; charset=utf-8"},
               {"/static/app.js", "text/javascript; charset=utf-8"},
               {"/api/devices", "application/json; charset=utf-8"}};
  for (const auto& t : types) {
    EXPECT_NE(Get(port_, t.path).head.find(std::string("Content-Type: ") + t.type),
              std::string::npos)
        << t.path;
  }
  EXPECT_NE(Get(port_, "/api/devices").head.find("Cache-Control: no-store"), std::string::npos);
}

// A reload asks again for the page alone, answered 304 while it is unchanged: its script,
// named with the root's version, is the browser's to keep.
TEST_F(WebConsole, StaticFilesAreKeptByVersionAndAskedAgainByTag) {
  StartHostWithConsole();
  const Answer page = Get(port_, "/");
  ASSERT_EQ(page.status, 200) << page.head;
  EXPECT_EQ(page.HeaderValue("Cache-Control"), "no-cache");
  const std::string page_tag = page.HeaderValue("ETag");
  ASSERT_GE(page_tag.size(), 3u) << page.head;
  const std::string lead = "src=\"/static/app.js?v=";
  const std::size_t at = page.body.find(lead);
  ASSERT_NE(at, std::string::npos) << page.body;
  const std::string version =
      page.body.substr(at + lead.size(), page.body.find('"', at + lead.size()) - at - lead.size());
  EXPECT_EQ(version.size(), 16u) << page.body;

  const Answer again = Get(port_, "/", "If-None-Match: " + page_tag + "\r\n");
  EXPECT_EQ(again.status, 304) << again.head;
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.HeaderValue("ETag"), page_tag);
  EXPECT_EQ(again.HeaderValue("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Get(port_, "/", "If-None-Match: \"other\"\r\n").status, 200);

  const struct {
    const char* what;
    std::string path;
    const char* cache;
  } scripts[] = {
      {"named with the version", "/static/app.js?v=" + version, "max-age=31536000, immutable"},
      {"named without one", "/static/app.js", "no-cache"},
      {"named with another", "/static/app.js?v=0123456789abcdef", "no-cache"},
  };
  for (const auto& s : scripts) {
    const Answer a = Get(port_, s.path);
    EXPECT_EQ(a.status, 200) << s.what;
    EXPECT_EQ(a.body, "let x = 1;") << s.what;
    EXPECT_EQ(a.HeaderValue("Cache-Control"), s.cache) << s.what;
    EXPECT_EQ(a.HeaderValue("Content-Type"), "text/javascript; charset=utf-8") << s.what;
    const std::string tag = a.HeaderValue("ETag");
    EXPECT_NE(tag, page_tag) << s.what;
    const Answer same = Get(port_, s.path, "If-None-Match: W/" + tag + "\r\n");
    EXPECT_EQ(same.status, 304) << s.what;
    EXPECT_EQ(same.HeaderValue("Cache-Control"), s.cache) << s.what;
  }
}

TEST_F(WebConsole, StreamsBeyondTheLimitAreRefused) {
  StartHostWithConsole();
  std::vector<int> open;
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 32; ++i) {
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Its first event shows the stream is counted before the next one asks.
    const std::string got = ReadUntil(
        fd, 10s, [](const std::string& s) { return s.find("event: device") != std::string::npos; });
    ASSERT_NE(got.find("200 OK"), std::string::npos) << i << ": " << got;
    open.push_back(fd);
  }
  const Answer refused =
      Request(port_, "GET /api/events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(refused.status, 503) << refused.head;
  for (int fd : open) close(fd);
}

TEST_F(WebConsole, StatusPrintsTheDeviceTable) {
  StartHostWithConsole();
  DevicesWhen([](const Json::Value& d) {
    return StateOf(d, "a5") == "answering" && StateOf(d, "a6") == "answering" &&
           StateOf(d, "b5") == "answering";
  });
  const int status =
      RunHost({"status", "--http", "127.0.0.1:" + std::to_string(port_)}, "status", 20s);
  const std::string out = HostOutput("status");
  EXPECT_EQ(status, 0) << HostErrors("status");
  // The header, then a line per device in the site file's order, columns as the table's.
  std::istringstream lines(out);
  std::string line;
  std::vector<std::vector<std::string>> rows;
  while (std::getline(lines, line)) rows.push_back(Columns(line));
  ASSERT_EQ(rows.size(), 4u) << out;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"DEVICE", "STATE", "SINCE", "LAST ROUND", "DONE",
                                               "ABANDONED", "LINE"}));
  const struct {
    const char* name;
    std::string line;
  } expected[] = {{"a5", line_a_}, {"a6", line_a_}, {"b5", line_b_}};
  for (unsigned i = 0; i < 3; ++i) {
    const std::vector<std::string>& row = rows[i + 1];
    ASSERT_EQ(row.size(), 7u) << out;
    EXPECT_EQ(row[0], expected[i].name);
    EXPECT_EQ(row[1], "answering");
    EXPECT_EQ(row[2].size(), 25u) << row[2];  // 2026-01-02T03:04:05+00:00
    EXPECT_EQ(row[3].substr(row[3].size() - 6), " s ago") << row[3];
    EXPECT_GE(std::stoi(row[4]), 1);
    EXPECT_EQ(row[5], "0");
    EXPECT_EQ(row[6], expected[i].line);
  }
  Simulator("b").Signal(SIGSTOP);
  DevicesWhen([](const Json::Value& d) { return StateOf(d, "b5") == "not answering"; });
  EXPECT_EQ(RunHost({"status", "--http", "127.0.0.1:" + std::to_string(port_)}, "status2", 20s), 6);
  EXPECT_NE(HostOutput("status2").find("not answering (silence)"), std::string::npos)
      << HostOutput("status2");
  Simulator("b").Signal(SIGCONT);
}

TEST(WebConsoleStart, StatusWithoutAHostFailsWithOne) {
  SimHost h;
  // A port nobody listens on: bound, then closed.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  EXPECT_EQ(h.RunHost({"status", "--http", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))},
                      "status", 20s),
            1);
  EXPECT_NE(h.HostErrors("status").find("no host answers"), std::string::npos)
      << h.HostErrors("status");
}

TEST(WebConsoleStart, BeyondLoopbackWithoutUsersFileIsRefused) {
  SimHost h;
  const std::string a = h.StartSimulator({"--address", "5"});
  ASSERT_FALSE(a.empty());
  for (const char* listen : {"0.0.0.0:0", "[::]:0"}) {
    EXPECT_EQ(h.RunHost({"--port", a, "--http", listen}, "host", 20s), 1) << listen;
    EXPECT_NE(h.HostErrors().find("needs a users file"), std::string::npos) << h.HostErrors();
  }
}

TEST(WebConsoleStart, ServesOnIpv6Loopback) {
  SimHost h;
  const std::string a = h.StartSimulator({"--address", "5"});
  ASSERT_FALSE(a.empty());
  auto host = h.StartHost({"--port", a, "--http", "[::1]:0"});
  int port = 0;
  for (const auto end = Clock::now() + 15s; Clock::now() < end && port == 0;) {
    port = ServedPort(h.HostErrors(), "[::1]");
    if (port == 0 && host->Wait(50ms)) break;
  }
  ASSERT_GT(port, 0) << h.HostErrors();
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  addr.sin6_addr = in6addr_loopback;
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /api/session HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const std::string got = ReadUntil(fd, 10s, [](const std::string&) { return false; });
  close(fd);
  EXPECT_NE(got.find("{\"user\":null,\"token\":null,\"tls\":false,\"loopback\":true}"),
            std::string::npos)
      << got;
  host->Signal(SIGTERM);
  host->Wait(10s);
}

}  // namespace

// A device with a register map, polled from a simulator whose registers are known: its
// answer carries the map's values worked out by hand, its record and its blocks.
class WebConsoleWithMap : public WebConsole {
 protected:
  // area 5: 0x012D at 1-2, 0xFF85 at 3-4; area 12: 200 at 9.
  void StartMappedHost(std::vector<std::string> extra = {}) {
    std::ofstream(dir.File("registers.json"))
        << R"({"5": {"1": 1, "2": 45, "3": 255, "4": 133}, "12": {"9": 200}})";
    std::ofstream(dir.File("map.json")) << R"({"registers": [
      {"name": "supply", "area": 5, "address": 1, "type": "u16", "order": "big",
       "scale": 0.1, "unit": "degC", "description": "supply <water>"},
      {"name": "outdoor", "area": 5, "address": 3, "type": "i16", "order": "big",
       "scale": 0.1, "unit": "degC"},
      {"name": "level", "area": 12, "address": 9, "type": "u8", "scale": 0.5,
       "offset": -10, "unit": "%"}]})";
    const std::string a = StartSimulator(
        {"--address", "5", "--address", "6", "--registers", dir.File("registers.json")}, "m");
    ASSERT_FALSE(a.empty());
    std::ofstream(dir.File("site.json"))
        << R"({"interval": 0.3, "timeout": 0.5, "history": {"keep_days": 9}, "devices": [
      {"name": "boiler", "port": ")" +
               a + R"(", "data_id": 1, "config": {"address": 5}, "map": ")" + dir.File("map.json") +
               R"("},
      {"name": "plain", "port": ")" +
               a + R"(", "data_id": 2, "config": {"address": 6}}]})";
    std::vector<std::string> args = {
        "--site",    dir.File("site.json"),  "--http",    "127.0.0.1:0",
        "--history", dir.File("history.db"), "--metrics", dir.File("metrics.prom")};
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = StartHost(args);
    port_ = WaitForPort();
    ASSERT_GT(port_, 0) << HostErrors();
  }

  // The device's own answer once it has a record, within `limit`.
  Json::Value DeviceWithRecord(const std::string& name, std::chrono::milliseconds limit = 15s) {
    Json::Value v;
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      v = Parse(Get(port_, "/api/devices/" + name).body);
      if (v["record"].isObject()) return v;
      std::this_thread::sleep_for(50ms);
    }
    return v;
  }
};

TEST_F(WebConsoleWithMap, DeviceAnswerCarriesValuesRecordAndRegisters) {
  StartMappedHost();
  const Json::Value v = DeviceWithRecord("boiler");
  ASSERT_TRUE(v["record"].isObject()) << v;
  // 0x012D = 301 -> 30.1; 0xFF85 = -123 -> -12.3; 200 * 0.5 - 10 = 90.
  const struct {
    const char* name;
    double value;
    const char* unit;
    const char* description;
  } expected[] = {{"supply", 30.1, "degC", "supply <water>"},
                  {"outdoor", -12.3, "degC", ""},
                  {"level", 90, "%", ""}};
  ASSERT_EQ(v["values"].size(), 3u) << v;
  for (unsigned i = 0; i < 3; ++i) {
    const Json::Value& e = v["values"][i];
    EXPECT_EQ(e["name"].asString(), expected[i].name);
    EXPECT_DOUBLE_EQ(e["value"].asDouble(), expected[i].value) << e;
    EXPECT_EQ(e["unit"].asString(), expected[i].unit);
    EXPECT_EQ(e["description"].asString(), expected[i].description);
  }
  EXPECT_EQ(v["record"]["record_id"].asInt(), 5112);
  const std::string hex = v["record"]["hex"].asString();
  ASSERT_EQ(hex.size(), 374u) << "187 bytes";
  EXPECT_TRUE(v["record"]["time"].isString());
  // The first block reads area 5 from 1 at the record's byte 4: 01 2d ff 85 and zeros.
  EXPECT_EQ(hex.substr(8, 10), "012dff8500");
  const Json::Value& first = v["registers"][0];
  EXPECT_EQ(first["area"].asInt(), 5);
  EXPECT_EQ(first["start"].asInt(), 1);
  ASSERT_EQ(first["bytes"].size(), 14u) << first;
  const int bytes[] = {1, 45, 255, 133, 0};
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(first["bytes"][i].asInt(), bytes[i]) << i;
  bool level_seen = false;
  for (const Json::Value& block : v["registers"]) {
    if (block["area"].asInt() != 12 || block["start"].asInt() > 9) continue;
    const unsigned at = 9 - block["start"].asUInt();
    if (at < block["bytes"].size()) {
      EXPECT_EQ(block["bytes"][at].asInt(), 200) << block;
      level_seen = true;
    }
  }
  EXPECT_TRUE(level_seen) << v["registers"];

  // Without a map: no values, the record and its blocks all the same.
  const Json::Value plain = DeviceWithRecord("plain");
  EXPECT_TRUE(plain.isMember("values") && plain["values"].isNull()) << plain;
  EXPECT_EQ(plain["record"]["record_id"].asInt(), 5112) << plain;
  EXPECT_EQ(plain["registers"][0]["area"].asInt(), 5) << plain;
  EXPECT_EQ(plain["registers"][0]["bytes"].size(), 14u) << plain;
}

TEST_F(WebConsoleWithMap, RecordEventsCarryTheValues) {
  StartMappedHost();
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const std::string boiler = R"("device":"boiler")";
  const std::string got = ReadUntil(fd, 15s, [&](const std::string& s) {
    return s.find("\"values\":{\"supply\":30.1,\"outdoor\":-12.3,\"level\":90}}") !=
               std::string::npos &&
           s.find(R"("device":"plain")") != std::string::npos;
  });
  close(fd);
  EXPECT_NE(got.find("event: record\ndata: {" + boiler), std::string::npos) << got;
  EXPECT_NE(got.find("\"values\":{\"supply\":30.1,\"outdoor\":-12.3,\"level\":90}}"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find(R"("device":"plain")"), std::string::npos) << got;
}

// The host's history and its metrics, as the files on disk have them.
TEST_F(WebConsoleWithMap, HostShowsHistoryAndServesMetrics) {
  StartMappedHost();
  ASSERT_TRUE(DeviceWithRecord("boiler")["record"].isObject());
  const Json::Value host = DevicesWhen([](const Json::Value& d) {
    return d["host"]["history"].isObject() && d["host"]["history"]["bytes"].asUInt64() > 0;
  })["host"];
  EXPECT_EQ(host["history"]["path"].asString(), dir.File("history.db")) << host;
  EXPECT_EQ(host["history"]["keep_days"].asInt(), 9) << host;
  EXPECT_TRUE(host["history"]["keep_bytes"].isNull()) << host;
  EXPECT_TRUE(host["uplink"].isNull()) << "no MQTT: " << host;

  // The figures change with every round: the same metrics, not the same numbers.
  Answer metrics;
  for (const auto end = Clock::now() + 15s; Clock::now() < end;) {
    metrics = Get(port_, "/metrics");
    if (metrics.status == 200 && !metrics.body.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(metrics.status, 200) << metrics.body;
  EXPECT_NE(metrics.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos)
      << metrics.head;
  const auto types = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("# TYPE ", 0) == 0) lines.push_back(line);
    }
    return lines;
  };
  std::ifstream file(dir.File("metrics.prom"));
  const std::string on_disk((std::istreambuf_iterator<char>(file)), {});
  EXPECT_FALSE(types(on_disk).empty());
  EXPECT_EQ(types(metrics.body), types(on_disk));
}

// The history as the console reads it back: the records stored in the last minute carry the
// map's values of the simulator's registers (worked out above), oldest first.
TEST_F(WebConsoleWithMap, RecordsOfTheLastMinuteCarryTheMapsValues) {
  StartMappedHost();
  Json::Value v;
  for (const auto end = Clock::now() + 20s; Clock::now() < end;) {
    v = Parse(Get(port_, "/api/devices/boiler/records?since=-1m").body);
    if (v["records"].size() >= 3) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(v["records"].size(), 3u) << v;
  EXPECT_EQ(v["device"].asString(), "boiler");
  EXPECT_FALSE(v["thinned"].asBool());
  std::string last;
  for (const Json::Value& r : v["records"]) {
    const Json::Value& values = r["values"];
    ASSERT_EQ(values.getMemberNames().size(), 3u) << r;
    EXPECT_DOUBLE_EQ(values["supply"].asDouble(), 30.1) << r;
    EXPECT_DOUBLE_EQ(values["outdoor"].asDouble(), -12.3) << r;
    EXPECT_DOUBLE_EQ(values["level"].asDouble(), 90) << r;
    const std::string time = r["time"].asString();
    ASSERT_EQ(time.size(), 25u) << time;  // 2026-12-18T13:45:01+01:00
    EXPECT_LE(last, time) << "oldest first";
    last = time;
  }

  // Only the names asked for, in that order; thinned to the limit, ends kept.
  const Json::Value some =
      Parse(Get(port_, "/api/devices/boiler/records?since=-1h&names=level,supply&limit=2").body);
  ASSERT_EQ(some["records"].size(), 2u) << some;
  EXPECT_TRUE(some["thinned"].asBool()) << some;
  EXPECT_EQ(some["records"][0]["values"].getMemberNames(),
            (std::vector<std::string>{"level", "supply"}));
  EXPECT_DOUBLE_EQ(some["records"][1]["values"]["level"].asDouble(), 90);
  // A device without a map: its records, with no values.
  const Json::Value plain = Parse(Get(port_, "/api/devices/plain/records").body);
  ASSERT_GE(plain["records"].size(), 1u) << plain;
  EXPECT_TRUE(plain["records"][0]["values"].isNull()) << plain;

  const struct {
    const char* query;
    int status;
    const char* says;
  } refusals[] = {
      {"/api/devices/boiler/records?since=yesterday", 400, "since: 'yesterday' is not a time"},
      {"/api/devices/boiler/records?until=-2h", 400, "until (-2h) must be later than since (-1h)"},
      {"/api/devices/boiler/records?limit=20001", 400, "limit: \\\"20001\\\" is not a whole"},
      {"/api/devices/boiler/records?names=flow", 400,
       "names: no entry \\\"flow\\\" in this device's register map; it has \\\"supply\\\""},
      {"/api/devices/plain/records?names=level", 400, "this device has no register map"},
      {"/api/devices/boiler/audit?limit=501", 400, "from 1 to 500"},
      {"/api/devices/nobody/records", 404, "no device \\\"nobody\\\""},
  };
  for (const auto& r : refusals) {
    const Answer a = Get(port_, r.query);
    EXPECT_EQ(a.status, r.status) << r.query << ": " << a.body;
    EXPECT_NE(a.body.find(r.says), std::string::npos) << r.query << ": " << a.body;
  }
}

// A control sent through the host's local socket is in the device's audit, newest first,
// with where it came from and its outcome as the device gave it.
TEST_F(WebConsoleWithMap, TheAuditListsAControlSentThroughTheLocalSocket) {
  const std::string socket_path = dir.File("control.sock");
  StartMappedHost({"--control-socket", socket_path});
  ASSERT_TRUE(DeviceWithRecord("boiler")["record"].isObject());
  EXPECT_EQ(Parse(Get(port_, "/api/devices/boiler/audit").body)["audit"].size(), 0u)
      << "nothing sent yet";
  EXPECT_EQ(RunHost({"control", "--site", dir.File("site.json"), "--control-socket", socket_path,
                     "boiler", "320", R"({"signal_id": "140800280010"})"},
                    "control", 30s),
            0)
      << HostErrors("control");
  EXPECT_EQ(RunHost({"control", "--site", dir.File("site.json"), "--control-socket", socket_path,
                     "boiler", "999", "{}"},
                    "unknown", 30s),
            3)
      << HostErrors("unknown");
  Json::Value audit;
  for (const auto end = Clock::now() + 15s; Clock::now() < end;) {
    audit = Parse(Get(port_, "/api/devices/boiler/audit").body)["audit"];
    if (audit.size() == 2 && audit[0]["outcome"].asString() != "queued") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(audit.size(), 2u) << audit;
  EXPECT_EQ(audit[0]["outcome"].asString(), "not recognised") << audit;
  EXPECT_EQ(audit[0]["result"].asInt(), -1) << audit;
  EXPECT_NE(audit[0]["text"].asString().find(R"("code":999)"), std::string::npos) << audit;
  EXPECT_EQ(audit[1]["outcome"].asString(), "acknowledged") << audit;
  EXPECT_EQ(audit[1]["result"].asInt(), 1) << audit;
  EXPECT_NE(audit[1]["text"].asString().find(R"("signal_id":"140800280010")"), std::string::npos)
      << audit;
  for (const Json::Value& a : audit) {
    EXPECT_EQ(a["origin"].asString().rfind("local: user ", 0), 0u) << a;
    EXPECT_EQ(a["received"].asString().size(), 25u) << a;
  }
  EXPECT_EQ(Parse(Get(port_, "/api/devices/boiler/audit?limit=1").body)["audit"].size(), 1u);
  EXPECT_EQ(Parse(Get(port_, "/api/devices/plain/audit").body)["audit"].size(), 0u);
}
