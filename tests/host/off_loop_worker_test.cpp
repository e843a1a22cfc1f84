// Work run off the event loop: results come back on the loop's thread in the order
// posted, the queue is bounded, and stopping drops what was still waiting.
#include "off_loop_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the loop until `done` or 5 s.
template <typename Done>
void RunUntil(EventLoop& loop, Done done) {
  // The limit of 5 s turns a result that never arrives into a failed expectation in the caller
  // instead of a hang. Each pass gets a deadline of 50 ms, so done() is asked again even when
  // nothing wakes the loop.
  const auto end = Clock::now() + 5s;
  while (!done() && Clock::now() < end) loop.RunOnce(Clock::now() + 50ms);
}

TEST(OffLoopWorker, HandsResultsBackOnTheLoopsThreadInTheOrderPosted) {
  EventLoop loop;
  OffLoopWorker worker(loop, "test", 8);
  std::string error;
  ASSERT_TRUE(worker.Start(error)) << error;
  const auto loop_thread = std::this_thread::get_id();
  std::vector<int> results;
  // Atomic because the worker's thread counts in it. The results vector needs no lock, as it is
  // touched only in the completions and the checks, which belong to the loop's thread.
  std::atomic<int> off_loop{0};
  for (int i = 0; i < 5; ++i) {
    // A job returns its completion, which the loop runs later. Both take i by value, because the
    // loop variable has moved on by then.
    ASSERT_TRUE(worker.Post([&, i] {
      if (std::this_thread::get_id() != loop_thread) ++off_loop;
      return [&, i] {
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        results.push_back(i);
      };
    }));
  }
  RunUntil(loop, [&] { return results.size() == 5; });
  EXPECT_EQ(results, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(off_loop.load(), 5) << "every job ran on the worker's thread";
  EXPECT_EQ(worker.Busy(), 0u);
}

TEST(OffLoopWorker, RefusesJobsBeyondItsQueueAndBeforeItStarts) {
  EventLoop loop;
  OffLoopWorker worker(loop, "test", 2);
  EXPECT_FALSE(worker.Post([] { return OffLoopWorker::Completion{}; })) << "not started";
  std::string error;
  ASSERT_TRUE(worker.Start(error)) << error;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Set by the first job once it has left the queue. Without waiting for it, that job could still
  // hold one of the two places and a later Post would be refused too early.
  std::atomic<bool> running{false};
  ASSERT_TRUE(worker.Post([&, gate] {
    running = true;
    gate.wait();
    return OffLoopWorker::Completion{};
  }));
  while (!running) std::this_thread::sleep_for(1ms);
  // One runs; two may wait; the next is refused.
  EXPECT_TRUE(worker.Post([] { return OffLoopWorker::Completion{}; }));
  EXPECT_TRUE(worker.Post([] { return OffLoopWorker::Completion{}; }));
  EXPECT_FALSE(worker.Post([] { return OffLoopWorker::Completion{}; }));
  // Busy counts the running job as well as the waiting ones: 1 + 2.
  EXPECT_EQ(worker.Busy(), 3u);
  release.set_value();
  RunUntil(loop, [&] { return worker.Busy() == 0; });
  EXPECT_TRUE(worker.Post([] { return OffLoopWorker::Completion{}; })) << "room again";
}

TEST(OffLoopWorker, StopDropsWaitingJobsAndTheirCompletions) {
  EventLoop loop;
  // Both counters live outside the block because jobs and completions refer to them, and the loop
  // is run once more after the worker is gone.
  std::atomic<int> ran{0};
  int completed = 0;
  {
    OffLoopWorker worker(loop, "test", 8);
    std::string error;
    ASSERT_TRUE(worker.Start(error)) << error;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> running{false};
    ASSERT_TRUE(worker.Post([&, gate] {
      running = true;
      gate.wait();
      ++ran;
      return [&] { ++completed; };
    }));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(worker.Post([&] {
        ++ran;
        return [&] { ++completed; };
      }));
    }
    while (!running) std::this_thread::sleep_for(1ms);
    // Stop has to begin while the first job is still blocked, or the worker could move on to the
    // waiting ones. The gate is therefore opened from another thread 20 ms later; opening it after
    // Stop on this thread would hang if Stop waits for the running job.
    std::thread releaser([&] {
      std::this_thread::sleep_for(20ms);
      release.set_value();
    });
    worker.Stop();
    releaser.join();
    EXPECT_FALSE(worker.Post([] { return OffLoopWorker::Completion{}; })) << "stopped";
  }
  // Gives a completion left behind in the loop its chance to run and be counted.
  loop.RunOnce(Clock::now() + 20ms);
  EXPECT_EQ(ran.load(), 1) << "the running job finishes, the waiting ones never run";
  EXPECT_EQ(completed, 0) << "no completion runs after Stop";
  EXPECT_EQ(loop.WatchCount(), 0u);
}

}  // namespace
