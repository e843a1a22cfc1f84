// Work that may block (a password check, a history query) run on a thread of its own,
// its result handed back on the event loop's thread:
//
//   worker.Post([query] {
//     Answer answer = RunQuery(query);            // on the worker's thread
//     return [answer, done] { done(answer); };     // then on the loop's
//   });
//
// Jobs run one after another in the order posted; at most `max_queued` wait, so that a
// burst of requests holds bounded memory and the caller can say "try again later".
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "event_loop.h"

class OffLoopWorker {
 public:
  /// What a job hands back: run on the loop's thread once the job is done.
  using Completion = std::function<void()>;
  using Job = std::function<Completion()>;

  OffLoopWorker(EventLoop& loop, std::string name, std::size_t max_queued);
  ~OffLoopWorker();
  OffLoopWorker(const OffLoopWorker&) = delete;
  OffLoopWorker& operator=(const OffLoopWorker&) = delete;

  /// Starts the thread and watches its completions; false and `error` naming why not.
  bool Start(std::string& error);
  /// Queues `job`; false when the worker is not running or `max_queued` jobs wait.
  bool Post(Job job);
  /// Waits for the job being run, drops those waiting and ends the thread. The
  /// completions not yet run are dropped too: call it before what they refer to goes.
  void Stop();
  /// Jobs queued or running.
  std::size_t Busy() const;

 private:
  void Run();
  void RunCompletions();

  EventLoop& loop_;
  std::string name_;
  std::size_t max_queued_;
  int wake_fd_ = -1;
  EventLoop::WatchId watch_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::deque<Completion> completions_;
  std::size_t running_ = 0;
  bool stop_ = false;
};
