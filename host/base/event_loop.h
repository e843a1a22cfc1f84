// The host's one event loop: an epoll set of file descriptors and a heap of timers, each
// with a callback, run on one thread. The serial lines are watched through it, and other
// components put their own descriptors and timers beside them (a broker's socket, the
// eventfd of a writer thread, a periodic report).
//
//   EventLoop::WatchId id = loop.Watch(fd, {.read = true}, [&](std::uint32_t events) {
//     if (events & EPOLLIN) ...;       // EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR
//   });
//   loop.SetInterest(id, {.read = true, .write = true});  // e.g. while output is queued
//   loop.AddTimer(std::chrono::steady_clock::now() + std::chrono::seconds(5), [&] { ... });
//
// Callbacks run from RunOnce, on the loop's thread; they must not block. A callback may
// add, change or remove any watch or timer, its own included. The loop does not own the
// descriptors: remove a watch before closing its descriptor.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

/// A stop request the loop checks on every pass.
class StopRequest {
 public:
  virtual ~StopRequest() = default;
  virtual bool Requested() const = 0;
  /// A descriptor that turns readable when a stop is requested, so that a request made
  /// just before the loop waits ends the wait; -1: none.
  virtual int WakeFd() const { return -1; }
};

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using WatchId = std::uint64_t;
  using TimerId = std::uint64_t;
  using Callback = std::function<void(std::uint32_t events)>;
  using TimerCallback = std::function<void()>;

  /// What a descriptor is watched for. `once`: the watch disarms itself with the event it
  /// reports, until SetInterest arms it again (it costs no call to stop watching a
  /// descriptor that goes quiet).
  struct Interest {
    bool read = false;
    bool write = false;
    bool once = false;
  };

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// False when the epoll set could not be made (the reason in Error()).
  bool Valid() const { return epoll_fd_ >= 0; }
  const std::string& Error() const { return error_; }

  /// Watches `fd` for `interest`; 0 and Error() when the kernel refuses it.
  WatchId Watch(int fd, Interest interest, Callback callback);
  /// Changes what the watch waits for; false and Error() when the kernel refuses it.
  bool SetInterest(WatchId id, Interest interest);
  /// The watch's descriptor was closed and opened again (possibly under the same number).
  bool SetDescriptor(WatchId id, int fd);
  void Unwatch(WatchId id);

  /// Calls `callback` once, at `when` or on the first pass after it.
  TimerId AddTimer(Clock::time_point when, TimerCallback callback);
  void CancelTimer(TimerId id);

  /// What one pass woke for, and when.
  struct Pass {
    int ready = 0;           ///< descriptors whose callbacks ran
    std::size_t timers = 0;  ///< timers whose callbacks ran
    Clock::time_point woke;  ///< when the wait ended: the clock read once after it
  };

  /// One pass: waits until an event, the first timer or `until` (whichever comes first;
  /// at most `until` when nothing is watched), then runs the callbacks of what is ready
  /// and of the timers due when the wait ended. Signals unblocked by `wait_mask`
  /// interrupt the wait.
  Pass RunOnce(Clock::time_point until, const sigset_t* wait_mask = nullptr);

  std::size_t WatchCount() const { return watches_.size(); }

 private:
  struct WatchEntry {
    int fd = -1;
    Interest interest;
    std::uint32_t armed = 0;  // the events the kernel waits for now
    bool registered = false;  // the descriptor is in the epoll set
    bool removed = false;     // unwatched during the pass; erased after it
    Callback callback;
  };
  struct Timer {
    Clock::time_point when;
    TimerId id;
    bool operator>(const Timer& o) const { return when > o.when; }
  };

  bool Apply(WatchEntry& w, WatchId id);
  int Wait(Clock::duration wait, const sigset_t* mask, Clock::time_point& woke);
  std::size_t RunDueTimers(Clock::time_point now);

  int epoll_fd_;
  std::string error_;
  WatchId next_watch_ = 1;
  TimerId next_timer_ = 1;
  std::unordered_map<WatchId, WatchEntry> watches_;
  std::unordered_map<TimerId, TimerCallback> timer_callbacks_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  std::vector<TimerId> due_;
  std::vector<WatchId> removed_;
  bool dispatching_ = false;
  bool pwait2_missing_ = false;  // epoll_pwait2 answered ENOSYS: millisecond waits only
};
