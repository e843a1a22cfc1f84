// Stop signals as the host takes them: a stop is seen on the next pass even when the loop
// never waits, wakes a wait about to begin, SIGHUP is a stop, SIGPIPE harms nobody, and a
// stop signal blocked by whoever started the host still gets through.

#include "stop_signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <string>

namespace {

bool Readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

struct SignalCase {
  const char* name;
  int signal;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class StopSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(StopSignal, IsSeenAtOnceWithoutAWaitAndWakesTheNextWait) {
  StopSignals signals;
  ASSERT_FALSE(signals.Requested());
  ASSERT_GE(signals.WakeFd(), 0);
  EXPECT_FALSE(Readable(signals.WakeFd()));
  ASSERT_EQ(raise(GetParam().signal), 0);  // while busy: no wait in sight
  EXPECT_TRUE(signals.Requested());
  EXPECT_EQ(signals.Signal(), GetParam().signal);
  EXPECT_TRUE(Readable(signals.WakeFd())) << "a wait that begins now ends at once";
}

INSTANTIATE_TEST_SUITE_P(StopSignals, StopSignal,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT},
                                           SignalCase{"Terminate", SIGTERM},
                                           SignalCase{"HangUp", SIGHUP}),
                         [](const ::testing::TestParamInfo<SignalCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST(StopSignals, AStopBlockedByTheParentStillGetsThrough) {
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &block, &saved), 0);
  {
    StopSignals signals;
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_TRUE(signals.Requested());
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
}

TEST(StopSignals, ABrokenPipeIsNoStopAndNoEnd) {
  StopSignals signals;
  ASSERT_EQ(raise(SIGPIPE), 0);  // the default action would end this test program
  EXPECT_FALSE(signals.Requested());
}

TEST(StopSignals, ANewStopSignalsStartsWithoutARequest) {
  {
    StopSignals first;
    raise(SIGINT);
    ASSERT_TRUE(first.Requested());
  }
  StopSignals second;
  EXPECT_FALSE(second.Requested());
}

}  // namespace
