// The receive path allocates nothing: after a first round has warmed up the
// standard streams, whole rounds run through process() without one allocation.
// Counts every malloc of the process, so it is built without sanitizers.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "device_harness.h"
#include "fixed_seams.h"

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace {
bool counting = false;
std::size_t allocations = 0;
}  // namespace

extern "C" void* malloc(std::size_t size) {
  if (counting) ++allocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
  if (counting) ++allocations;
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t size) {
  if (counting) ++allocations;
  return __libc_realloc(p, size);
}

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

  counting = true;
  for (int round = 0; round < 5; ++round) {
    device.RefreshStatus();
    for (Bytes& answer : answers) {
      device.process(answer.data(), static_cast<unsigned int>(answer.size()));
    }
  }
  counting = false;
  std::fflush(stdout);
  EXPECT_EQ(controller->records, 6);
  EXPECT_EQ(allocations, 0u);
}

}  // namespace
