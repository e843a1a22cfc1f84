// A stop request ends the real host quickly wherever it is: polling (SIGHUP too), blocked
// opening a FIFO named as its records or trace file, and a timeout too short for
// any answer is refused rather than run as a busy loop. A reader that goes away is no
// reason to die of SIGPIPE.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_launcher.h"
#include "sim_host.h"

namespace {

using namespace std::chrono_literals;

// How long a stop may take once asked for.
const auto kStopBound = ForTarget(1000ms);

// Waits until the process sleeps in the kernel for a FIFO's other end. A kernel that does
// not say where a process sleeps shows "0" throughout; then the bound is all there is.
bool WaitsForAFifoPartner(pid_t pid, std::chrono::milliseconds bound) {
  const std::string path = "/proc/" + std::to_string(pid) + "/wchan";
  bool kernel_tells = false;
  const bool found = WaitUntil(
      [&] {
        const std::string wchan = ReadFile(path);
        if (!wchan.empty() && wchan != "0") kernel_tells = true;
        return wchan == "wait_for_partner";
      },
      bound);
  return found || !kernel_tells;
}

class HostStops : public ::testing::Test, protected SimHost {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }

  std::string MakeFifo(const std::string& name) {
    const std::string path = dir.File(name);
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
  }
};

TEST_F(HostStops, SighupWhilePollingEndsTheHostCleanly) {
  StartSimulator({});
  // A completed round's status line is a debug message.
  auto host = StartHost({"--port", port, "--data-id", "300", "--log-level", "debug"});
  ASSERT_TRUE(
      WaitUntil([&] { return HostErrors().find("completed in") != std::string::npos; }, 20s))
      << HostErrors();
  host->Signal(SIGHUP);
  const auto status = host->Wait(kStopBound);
  ASSERT_TRUE(status.has_value()) << "still running a second after SIGHUP\n" << HostErrors();
  EXPECT_EQ(*status, 0) << HostErrors();
  EXPECT_NE(HostErrors().find("stopped by signal"), std::string::npos) << HostErrors();
}

// Each case: the option that names a FIFO nobody writes to or reads from.
struct FifoCase {
  const char* name;
  const char* option;
};

void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }

class FifoStops : public HostStops, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(FifoStops, AStopEndsTheHostBlockedOpeningIt) {
  const std::string fifo = MakeFifo("named.fifo");
  auto host = StartHost({"--port", "/dev/null", GetParam().option, fifo, "--rounds", "1"});
  // Into the open, which waits for the other end. A signal sent before the host has set up
  // its handlers would end it as the default action does, which is not what is tested.
  ASSERT_TRUE(WaitsForAFifoPartner(host->Pid(), ForTarget(4000ms))) << "the open should wait\n"
                                                                    << HostErrors();
  ASSERT_FALSE(host->Wait(0ms).has_value()) << "the open should wait\n" << HostErrors();
  host->Signal(SIGTERM);
  const auto status = host->Wait(kStopBound);
  ASSERT_TRUE(status.has_value()) << "still blocked a second after SIGTERM\n" << HostErrors();
  EXPECT_EQ(*status, 0) << HostErrors();
  EXPECT_NE(HostErrors().find("stopped by signal"), std::string::npos) << HostErrors();
}

INSTANTIATE_TEST_SUITE_P(HostStops, FifoStops,
                         ::testing::Values(FifoCase{"Records", "--records"},
                                           FifoCase{"Trace", "--trace"}),
                         [](const ::testing::TestParamInfo<FifoCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(HostStops, ATimeoutNoAnswerCanMeetIsRefusedWithTheLinesFigure) {
  StartSimulator({});
  // Two characters of 10 bits at 9600 baud take 2.083 ms.
  auto host = StartHost({"--port", port, "--timeout", "0.0004", "--rounds", "1"});
  const auto status = host->Wait(10s);
  ASSERT_TRUE(status.has_value()) << "the host runs on with a timeout nothing can meet\n"
                                  << HostErrors().substr(0, 2000);
  EXPECT_EQ(*status, 1);
  const std::string errors = HostErrors();
  EXPECT_NE(errors.find("--timeout is shorter than " + port + " can answer in"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("2.083 ms at 9600 baud; give at least 0.003 s"), std::string::npos)
      << errors;
}

TEST_F(HostStops, ARecordsReaderThatGoesAwayIsNoSigpipe) {
  StartSimulator({});
  const std::string fifo = MakeFifo("records.fifo");
  auto host = StartHost({"--port", port, "--data-id", "300", "--records", fifo, "--rounds", "2"});
  const int reader = open(fifo.c_str(), O_RDONLY);  // lets the host's open through
  ASSERT_GE(reader, 0);
  close(reader);  // and goes away before the first record
  const auto status = host->Wait(30s);
  ASSERT_TRUE(status.has_value()) << HostErrors();
  EXPECT_NE(*status, 128 + SIGPIPE) << "killed by SIGPIPE\n" << HostErrors();
  EXPECT_NE(HostErrors().find("records file"), std::string::npos) << HostErrors();
}

TEST_F(HostStops, ABoundedRunAgainstADeadDeviceEndsAfterMaxFailures) {
  StartSimulator({});
  const std::string config = dir.File("device.json");
  {
    std::FILE* f = std::fopen(config.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(R"({"address": 9})", f);  // the simulator answers address 5 only
    std::fclose(f);
  }
  auto host = StartHost({"--port", port, "--config", config, "--rounds", "1", "--timeout", "0.2",
                         "--max-failures", "3"});
  const auto status = host->Wait(30s);
  ASSERT_TRUE(status.has_value()) << "a bounded run against a dead device must end\n"
                                  << HostErrors();
  EXPECT_EQ(*status, 4) << HostErrors();
  EXPECT_NE(HostErrors().find("given up after 3 rounds in a row were abandoned"), std::string::npos)
      << HostErrors();
  EXPECT_NE(HostErrors().find("0 rounds completed, 3 abandoned"), std::string::npos)
      << HostErrors();
}

}  // namespace
