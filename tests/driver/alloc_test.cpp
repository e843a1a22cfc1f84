// The receive path allocates nothing: after a first round has warmed up the
// standard streams, whole rounds run through process() without one allocation.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "allocation_counter.h"
#include "device_harness.h"
#include "fixed_seams.h"

namespace {

TEST(ReceivePath, AllocatesNothingAfterTheFirstRound) {
  auto port = std::make_shared<FixedPort>();
  auto controller = std::make_shared<NullController>();
  Mirvane_tq8031 device;
  device.AttachPort(port);
  ASSERT_TRUE(device.Init(controller, 300, Json::Value(Json::objectValue)));
  std::FILE* saved = std::freopen("/dev/null", "w", stdout);
  ASSERT_NE(saved, nullptr);

  // First round: record the peer's answers, in order.
  ScriptedPeer peer;
  std::vector<Bytes> answers;
  device.RefreshStatus();
  while (controller->records == 0 && answers.size() < 40) {
    answers.push_back(
        peer.Answer(Bytes(port->LastFrame(), port->LastFrame() + port->LastLength())));
    device.process(answers.back().data(), static_cast<unsigned int>(answers.back().size()));
  }
  ASSERT_EQ(controller->records, 1);
  ASSERT_EQ(answers.size(), 30u);

  allocation_counter::Start();
  for (int round = 0; round < 5; ++round) {
    device.RefreshStatus();
    for (Bytes& answer : answers) {
      device.process(answer.data(), static_cast<unsigned int>(answer.size()));
    }
  }
  const std::size_t allocations = allocation_counter::Stop();
  std::fflush(stdout);
  EXPECT_EQ(controller->records, 6);
  EXPECT_EQ(allocations, 0u);
}

}  // namespace
