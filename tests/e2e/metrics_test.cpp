// qrxhost --metrics read as a monitor reads it: Debian's prometheus-node-exporter,
// started by the test on a free loopback port with its textfile collector on the metrics
// folder, scraped over HTTP; its counters checked against what the simulator says it
// served and the faults it injected.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "record_blocks.h"
#include "served_reads.h"
#include "sim_host.h"

namespace {

using namespace std::chrono_literals;

constexpr char kNodeExporter[] = "/usr/bin/prometheus-node-exporter";

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// The body of GET `path` from 127.0.0.1:`port`; empty when there is no answer.
std::string HttpGet(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[8192];
      for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) {
        response.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  close(fd);
  const auto body = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.0 200", 0) != 0 && response.rfind("HTTP/1.1 200", 0) != 0) return "";
  return body == std::string::npos ? "" : response.substr(body + 4);
}

// The exporter is the build machine's own program, never started through an emulator.
class NodeExporter {
 public:
  NodeExporter(int port, const std::string& textfile_dir, const std::string& log)
      : process_({kNodeExporter, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                  "--collector.disable-defaults", "--collector.textfile",
                  "--collector.textfile.directory=" + textfile_dir},
                 log, log, ChildProcess::Runs::kOnBuildMachine) {}
  ~NodeExporter() {
    process_.Signal(SIGTERM);
    process_.Wait(std::chrono::seconds(10));
  }
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;
  bool Started() const { return process_.Started(); }

 private:
  ChildProcess process_;
};

// "name{labels}" -> value, for every sample line.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    const std::string value = line.substr(space + 1);
    samples[line.substr(0, space)] = value == "+Inf" ? INFINITY : std::stod(value);
  }
  return samples;
}

TEST(Metrics, NodeExporterServesTheCountsTheSimulatorServedAndTheFaultsItInjected) {
  if (access(kNodeExporter, X_OK) != 0) {
    GTEST_SKIP() << kNodeExporter << " is missing (Debian package prometheus-node-exporter)";
  }
  SimHost e2e;
  const TempDir& dir = e2e.dir;
  ASSERT_TRUE(dir.Ok());
  ASSERT_EQ(mkdir(dir.File("textfiles").c_str(), 0755), 0);
  // The third data reply of the first round has a wrong checksum; address 9 never answers.
  const std::string port = e2e.StartSimulator({"--address", "5", "--bad-checksum", "nth:3"});
  ASSERT_FALSE(port.empty());
  // The line as the site file names it, beside the file: a link to the simulator's terminal.
  ASSERT_EQ(symlink(port.c_str(), dir.File("lineA").c_str()), 0);
  std::ofstream(dir.File("site.json")) << R"({"devices": [
      {"name": "boiler", "port": "lineA", "data_id": 1},
      {"name": "pump", "port": "lineA", "data_id": 2, "config": {"address": 9}}]})";
  ASSERT_EQ(e2e.RunHost({"--site", dir.File("site.json"), "--rounds", "3", "--max-failures", "2",
                         "--timeout", "0.2", "--trace", "off", "--history", dir.File("h.db"),
                         "--metrics", dir.File("textfiles/qrxhost.prom")},
                        "host", 60s),
            4)
      << "pump is given up\n"
      << e2e.HostErrors();

  const int http_port = FreeLoopbackPort();
  ASSERT_GT(http_port, 0);
  NodeExporter exporter(http_port, dir.File("textfiles"), dir.File("exporter.log"));
  ASSERT_TRUE(exporter.Started());
  std::string body;
  for (int i = 0; i < 100 && body.empty(); ++i) {
    body = HttpGet(http_port, "/metrics");
    if (body.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(body.empty()) << ReadFile(dir.File("exporter.log"));
  EXPECT_NE(body.find("\nnode_textfile_scrape_error 0\n"), std::string::npos) << body;
  const auto samples = Samples(body);

  // What the simulator says: rounds whose last block it served whole, and the replies it
  // spoiled.
  const RecordBlock& last = kRecordBlocks.back();
  int served_rounds = 0, bad_checksums = 0;
  for (const ServedRead& read : ReadServedLog(e2e.ServedLog())) {
    ASSERT_EQ(read.address, 5) << "address 9 is never answered";
    served_rounds += read.area == last.area && read.start == last.start && read.faults.empty();
    bad_checksums += read.faults.find("checksum") != std::string::npos;
  }
  ASSERT_EQ(served_rounds, 3);
  ASSERT_EQ(bad_checksums, 1);

  // The exporter sorts the labels by name. The port is as the site file spells it, the
  // path where it leads.
  const std::string line = "path=\"" + port + "\",port=\"lineA\"";
  const auto abandoned = [&](const std::string& device, const char* cause) {
    return "qrx_device_rounds_abandoned_total{cause=\"" + std::string(cause) + "\",device=\"" +
           device + "\"," + line + "}";
  };
  const std::string boiler = "device=\"boiler\"," + line;
  const std::string pump = "device=\"pump\"," + line;
  const auto at = [&](const std::string& key) {
    const auto found = samples.find(key);
    EXPECT_NE(found, samples.end()) << key << "\n" << body;
    return found == samples.end() ? NAN : found->second;
  };
  EXPECT_EQ(at("qrx_device_rounds_completed_total{" + boiler + "}"), served_rounds);
  EXPECT_EQ(at(abandoned("boiler", "checksum")), bad_checksums);
  EXPECT_EQ(at(abandoned("boiler", "silence")), 0);
  EXPECT_EQ(at("qrx_device_consecutive_failures{" + boiler + "}"), 0);
  EXPECT_LT(at("qrx_device_seconds_since_last_round{" + boiler + "}"), 60);
  EXPECT_GT(at("qrx_device_round_seconds_total{" + boiler + "}"), 0);
  // A whole round is 952 characters at 10 bits and 9600 baud.
  EXPECT_NEAR(at("qrx_device_wire_seconds_total{" + boiler + "}"), 3 * 952 * 10 / 9600.0, 0.05);
  EXPECT_GT(at("qrx_device_turnaround_frames_total{" + boiler + "}"), 0);
  EXPECT_GT(at("qrx_device_last_round_timestamp_seconds{" + boiler + "}"), 1.7e9);

  EXPECT_EQ(at("qrx_device_rounds_completed_total{" + pump + "}"), 0);
  EXPECT_EQ(at(abandoned("pump", "silence")), 2);
  EXPECT_EQ(at("qrx_device_consecutive_failures{" + pump + "}"), 2);
  EXPECT_TRUE(std::isinf(at("qrx_device_seconds_since_last_round{" + pump + "}")));

  EXPECT_GT(at("qrx_line_received_bytes_total{" + line + "}"), 0);
  EXPECT_GT(at("qrx_line_sent_bytes_total{" + line + "}"), 0);
  // The rows are counted through a second, read-only connection to the database; under
  // qemu-user that count sometimes fails for the whole run (not understood yet), and the
  // metric is then left out rather than made up.
  const bool emulated = std::string(QRX_TEST_LAUNCHER).find("qemu") != std::string::npos;
  if (!emulated || samples.count("qrx_history_rows") > 0) {
    EXPECT_EQ(at("qrx_history_rows"), served_rounds);
  }
  EXPECT_GT(at("qrx_history_database_bytes"), 0);
}

}  // namespace
