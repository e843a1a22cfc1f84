// The event loop other components plug into: descriptors with read and write interest
// that can change, one-shot watches, watches removed from callbacks, and timers.

#include "event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Owns both ends of a pipe and closes them when it goes. The tests use it to make a descriptor
// readable on demand.
class Pipe {
 public:
  // Non-blocking, so that Take on an empty pipe returns at once instead of hanging the test. The
  // check is an EXPECT because ASSERT cannot be used in a constructor.
  Pipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  // A failed ASSERT leaves only this function; the calling test goes on.
  void Put(const char* text) { ASSERT_GT(write(fds_[1], text, strlen(text)), 0); }
  // Reads at most 64 bytes in one call. An empty pipe, the end of the data and an error all give
  // an empty string.
  std::string Take() {
    char buf[64];
    const ssize_t n = read(fds_[0], buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fds_[2] = {-1, -1};
};

// A pass that returns at once when something is ready and after 20 ms when nothing is.
void Pass(EventLoop& loop) { loop.RunOnce(Clock::now() + 20ms); }

// A pass tells what it woke for and when its wait ended: the time its due timers are
// judged by.
TEST(EventLoop, APassTellsWhatRanAndWhenItsWaitEnded) {
  EventLoop loop;
  ASSERT_TRUE(loop.Valid()) << loop.Error();
  Pipe pipe;
  int read_calls = 0, timer_calls = 0;
  // The three flags are read interest, write interest and one-shot. Watch returns an id, with 0
  // meaning that it failed.
  ASSERT_NE(loop.Watch(pipe.read_end(), {true, false, false},
                       [&](std::uint32_t) {
                         // Empties the pipe; otherwise it would stay readable and the last pass
                         // below would count it again.
                         ++read_calls;
                         pipe.Take();
                       }),
            0u);
  const auto before = Clock::now();
  // The deadline has already passed, so this pass looks once and does not wait.
  EventLoop::Pass pass = loop.RunOnce(before);
  EXPECT_EQ(pass.ready, 0);
  EXPECT_EQ(pass.timers, 0u);
  EXPECT_GE(pass.woke, before);

  pipe.Put("x");
  // Both timers are due already, so the next pass has one ready descriptor and two timers to
  // serve. ready and timers are counted apart, and the 5 s is only an upper limit.
  loop.AddTimer(before, [&] { ++timer_calls; });
  loop.AddTimer(before, [&] { ++timer_calls; });
  pass = loop.RunOnce(Clock::now() + 5s);
  EXPECT_EQ(pass.ready, 1);
  EXPECT_EQ(pass.timers, 2u);
  EXPECT_EQ(read_calls, 1);
  EXPECT_EQ(timer_calls, 2);

  const auto wait_until = Clock::now() + 20ms;
  // Due ten seconds after the pass must end, so the wait has to stop at its own deadline and leave
  // this timer alone.
  loop.AddTimer(wait_until + 10s, [&] { ++timer_calls; });
  pass = loop.RunOnce(wait_until);
  EXPECT_EQ(pass.ready, 0);
  EXPECT_EQ(pass.timers, 0u) << "a timer not due yet";
  EXPECT_GE(pass.woke, wait_until) << "the wait ran its course";
}

// The callback does not read, so the single byte stays in the pipe and each pass with read
// interest calls again.
TEST(EventLoop, CallsBackForReadableDescriptorsWhileTheirInterestLasts) {
  EventLoop loop;
  ASSERT_TRUE(loop.Valid()) << loop.Error();
  Pipe pipe;
  std::vector<std::uint32_t> seen;
  const auto id = loop.Watch(pipe.read_end(), {true, false, false},
                             [&](std::uint32_t events) { seen.push_back(events); });
  ASSERT_NE(id, 0u) << loop.Error();
  Pass(loop);
  EXPECT_TRUE(seen.empty()) << "nothing to read yet";
  pipe.Put("x");
  Pass(loop);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0] & EPOLLIN, 0u);
  Pass(loop);
  EXPECT_EQ(seen.size(), 2u) << "level-triggered: still readable";
  // Empty interest silences the watch but keeps it and its id, so the next SetInterest can wake it
  // without a new Watch.
  ASSERT_TRUE(loop.SetInterest(id, {}));
  Pass(loop);
  EXPECT_EQ(seen.size(), 2u) << "no interest, no call";
  ASSERT_TRUE(loop.SetInterest(id, {true, false, false}));
  Pass(loop);
  EXPECT_EQ(seen.size(), 3u);
  // The byte is still there: the loop reports that a descriptor is readable and leaves the reading
  // to the callback.
  EXPECT_EQ(pipe.Take(), "x");
}

// The byte is never read, so the second pass stays quiet only because the watch is disarmed.
// Setting the same interest again arms it, and it fires with no new write.
TEST(EventLoop, AOneShotWatchFiresOnceUntilArmedAgain) {
  EventLoop loop;
  Pipe pipe;
  int calls = 0;
  const auto id = loop.Watch(pipe.read_end(), {true, false, true}, [&](std::uint32_t) { ++calls; });
  pipe.Put("x");
  Pass(loop);
  Pass(loop);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(loop.SetInterest(id, {true, false, true}));
  Pass(loop);
  EXPECT_EQ(calls, 2);
}

TEST(EventLoop, WriteInterestCanComeAndGo) {
  EventLoop loop;
  Pipe pipe;
  int writable = 0;
  // A watch may start without any interest. An empty pipe can be written to at any time, so
  // lasting write interest would wake every pass; it is wanted only while output is queued.
  const auto id = loop.Watch(pipe.write_end(), {false, false, false}, [&](std::uint32_t events) {
    if (events & EPOLLOUT) ++writable;
  });
  Pass(loop);
  EXPECT_EQ(writable, 0);
  loop.SetInterest(id, {false, true, false});  // output queued
  Pass(loop);
  EXPECT_EQ(writable, 1);
  loop.SetInterest(id, {});  // all sent
  Pass(loop);
  EXPECT_EQ(writable, 1);
}

// Both pipes are readable before the pass, so the loop may already have collected both events when
// the first callback runs. It must then skip the event of a watch removed meanwhile.
TEST(EventLoop, ACallbackMayRemoveItsOwnWatchAndAnother) {
  EventLoop loop;
  Pipe first, second;
  int first_calls = 0, second_calls = 0;
  // Declared ahead and captured by reference, since each id is known only after its callback has
  // been handed over.
  EventLoop::WatchId first_id = 0, second_id = 0;
  first_id = loop.Watch(first.read_end(), {true, false, false}, [&](std::uint32_t) {
    ++first_calls;
    // The callback goes on to use its captures after removing its own watch, so the loop has to
    // keep a running callback alive until it returns.
    loop.Unwatch(first_id);
    loop.Unwatch(second_id);
  });
  second_id = loop.Watch(second.read_end(), {true, false, false}, [&](std::uint32_t) {
    ++second_calls;
    loop.Unwatch(first_id);
    loop.Unwatch(second_id);
  });
  first.Put("x");
  second.Put("y");
  Pass(loop);
  Pass(loop);
  EXPECT_EQ(first_calls + second_calls, 1) << "whichever ran first removed both";
  EXPECT_EQ(loop.WatchCount(), 0u);
}

TEST(EventLoop, ADescriptorOpenedAgainIsWatchedAfresh) {
  EventLoop loop;
  auto pipe = std::make_unique<Pipe>();
  int calls = 0;
  const auto id =
      loop.Watch(pipe->read_end(), {true, false, false}, [&](std::uint32_t) { ++calls; });
  pipe = std::make_unique<Pipe>();  // the old descriptors closed; likely the same numbers again
  // Closing a descriptor takes it out of the epoll set, so the watch has to be registered again.
  // It keeps its id, callback and read interest.
  ASSERT_TRUE(loop.SetDescriptor(id, pipe->read_end())) << loop.Error();
  pipe->Put("x");
  Pass(loop);
  EXPECT_EQ(calls, 1);
}

// Timers are added out of order on purpose: the one for 200 ms comes before the one for 2 ms. The
// one added from within a callback is due at once, so it must run ahead of the 200 ms timer; that
// wide gap leaves room for a slow machine.
TEST(EventLoop, TimersRunInTheOrderOfTheirTimesAndCancelledOnesNever) {
  EventLoop loop;
  std::vector<std::string> ran;
  const auto now = Clock::now();
  loop.AddTimer(now + 200ms, [&] { ran.push_back("second"); });
  loop.AddTimer(now + 2ms, [&] {
    ran.push_back("first");
    loop.AddTimer(Clock::now(), [&] { ran.push_back("added by first"); });
  });
  const auto cancelled = loop.AddTimer(now + 4ms, [&] { ran.push_back("cancelled"); });
  loop.CancelTimer(cancelled);
  const auto until = now + 2s;
  // One pass may run one timer or several, so this repeats until three have run; the limit of 50
  // ends the test if they never do.
  for (int i = 0; i < 50 && ran.size() < 3; ++i) loop.RunOnce(until);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "added by first", "second"}));
  EXPECT_LT(Clock::now(), until) << "the timers, not `until`, ended the waits";
}

}  // namespace
