// One host per line, end to end: a second host on a line that is polled already is
// refused and told who holds it, a host that ended leaves the line free for the next one
// (unprivileged, as the service runs), and a site file that names one line twice (a
// symbolic link, a doubled slash) polls it as one line.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim_host.h"
#include "unprivileged_open.h"

namespace {

using namespace std::chrono_literals;

class LineClaim : public ::testing::Test, protected SimHost {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }

  // The simulator, and `link`, a symbolic link to its line.
  void StartSimulator(std::vector<std::string> args) {
    SimHost::StartSimulator(std::move(args));
    ASSERT_FALSE(port.empty());
    link = dir.File("line");
    ASSERT_EQ(symlink(port.c_str(), link.c_str()), 0);
  }

  std::string link;
};

TEST_F(LineClaim, ASecondHostOnALineIsRefusedNamingTheFirst) {
  StartSimulator({});
  // A completed round's status line is a debug message.
  auto first = StartHost({"--port", port, "--data-id", "300", "--log-level", "debug"}, "first");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (HostErrors("first").find("completed in") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(HostErrors("first").find("completed in"), std::string::npos) << HostErrors("first");
  auto second = StartHost({"--port", link, "--data-id", "301", "--rounds", "1"}, "second");
  EXPECT_EQ(second->Wait(20s), 1) << HostErrors("second");
  // The holder's name is the program's (under an emulator, the emulator's); its pid is known.
  const std::string errors = HostErrors("second");
  EXPECT_NE(errors.find("in use by "), std::string::npos) << errors;
  EXPECT_NE(errors.find("(pid " + std::to_string(first->Pid()) + ")"), std::string::npos) << errors;
  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(5s), 0) << HostErrors("first");
  for (const char* spoiled : {"the driver refused an answer", "no answer in time"}) {
    EXPECT_EQ(HostErrors("first").find(spoiled), std::string::npos)
        << "the refused host spoiled no round\n"
        << HostErrors("first");
  }
}

// A pseudo-terminal keeps the exclusive mode a host set after the host has gone; the next
// run, as an unprivileged user, would be refused (and a service restarted on failure
// would loop).
TEST_F(LineClaim, AHostThatEndedLeavesTheLineFreeForTheNextRun) {
  StartSimulator({});
  ASSERT_EQ(chmod(port.c_str(), 0666), 0) << "any user may open it but for a claim";
  for (const char* run : {"first", "second"}) {
    auto host = StartHost({"--port", port, "--data-id", "300", "--rounds", "1"}, run);
    ASSERT_EQ(host->Wait(30s), 0) << HostErrors(run);
    EXPECT_EQ(UnprivilegedOpen(port), "opened") << "after the " << run << " run";
  }
}

TEST_F(LineClaim, ALineNamedTwiceInASiteFileIsOneLine) {
  StartSimulator({"--address", "5", "--address", "6"});
  std::string doubled = port;
  doubled.insert(doubled.find('/', 1), "/");  // "/dev//pts/N"
  std::ofstream(dir.File("site.json")) << R"({"devices": [
        {"name": "a", "port": ")" << port
                                       << R"(", "data_id": 300, "config": {"address": 5}},
        {"name": "b", "port": ")" << link
                                       << R"(", "data_id": 301, "config": {"address": 6}},
        {"name": "c", "port": ")" << doubled
                                       << R"(", "data_id": 302, "config": {"address": 5}}]})";
  auto same_address = StartHost({"--site", dir.File("site.json"), "--rounds", "1"}, "refused");
  EXPECT_EQ(same_address->Wait(20s), 1) << HostErrors("refused");
  EXPECT_NE(
      HostErrors("refused").find("devices \"a\" and \"c\" on " + doubled + " share bus address 5"),
      std::string::npos)
      << HostErrors("refused");

  std::ofstream(dir.File("site.json")) << R"({"devices": [
        {"name": "a", "port": ")" << port
                                       << R"(", "data_id": 300, "config": {"address": 5}},
        {"name": "b", "port": ")" << link
                                       << R"(", "data_id": 301, "config": {"address": 6}}]})";
  auto host = StartHost({"--site", dir.File("site.json"), "--rounds", "2"}, "host");
  ASSERT_EQ(host->Wait(30s), 0) << HostErrors("host");
  EXPECT_NE(HostErrors("host").find("[a] 2 rounds completed, 0 abandoned"), std::string::npos)
      << HostErrors("host");
  EXPECT_NE(HostErrors("host").find("[b] 2 rounds completed, 0 abandoned"), std::string::npos)
      << HostErrors("host");
}

}  // namespace
