#include "event_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

timespec ToTimespec(EventLoop::Clock::duration d) {
  if (d < EventLoop::Clock::duration::zero()) d = EventLoop::Clock::duration::zero();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return timespec{static_cast<time_t>(s.count()), static_cast<long>(ns.count())};
}

std::uint32_t EventsOf(const EventLoop::Interest& interest) {
  std::uint32_t events = 0;
  if (interest.read) events |= EPOLLIN;
  if (interest.write) events |= EPOLLOUT;
  if (events != 0 && interest.once) events |= EPOLLONESHOT;
  return events;
}

}  // namespace

EventLoop::EventLoop() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_fd_ < 0) error_ = std::string("cannot make an epoll set: ") + std::strerror(errno);
}

EventLoop::~EventLoop() {
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

EventLoop::WatchId EventLoop::Watch(int fd, Interest interest, Callback callback) {
  const WatchId id = next_watch_++;
  WatchEntry& w = watches_[id];
  w.fd = fd;
  w.interest = interest;
  w.callback = std::move(callback);
  if (!Apply(w, id)) {
    watches_.erase(id);
    return 0;
  }
  return id;
}

bool EventLoop::SetInterest(WatchId id, Interest interest) {
  auto found = watches_.find(id);
  if (found == watches_.end() || found->second.removed) return false;
  found->second.interest = interest;
  return Apply(found->second, id);
}

bool EventLoop::SetDescriptor(WatchId id, int fd) {
  auto found = watches_.find(id);
  if (found == watches_.end() || found->second.removed) return false;
  WatchEntry& w = found->second;
  if (w.registered && w.fd != fd && w.fd >= 0) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, w.fd, nullptr);  // fails once closed: fine
  }
  w.fd = fd;
  w.registered = false;  // the kernel dropped the old registration with its descriptor
  w.armed = 0;
  return Apply(w, id);
}

void EventLoop::Unwatch(WatchId id) {
  auto found = watches_.find(id);
  if (found == watches_.end() || found->second.removed) return;
  if (found->second.registered) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, found->second.fd, nullptr);
  if (!dispatching_) {
    watches_.erase(found);
    return;
  }
  // Its callback may be the one running: it goes once the pass has run its callbacks.
  found->second.removed = true;
  found->second.registered = false;
  removed_.push_back(id);
}

// Brings the kernel's registration in line with the interest, with a call only when the
// two differ. A descriptor whose registration the kernel dropped (it was closed and opened
// again) is added afresh.
bool EventLoop::Apply(WatchEntry& w, WatchId id) {
  const std::uint32_t wanted = EventsOf(w.interest);
  if (w.registered && w.armed == wanted) return true;
  if (w.fd < 0) {
    w.armed = 0;
    return wanted == 0;
  }
  epoll_event event{};
  event.events = wanted;
  event.data.u64 = id;
  if (w.registered || wanted == 0) {
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, w.fd, &event) == 0) {
      w.registered = true;
      w.armed = wanted;
      return true;
    }
    if (errno != ENOENT) {
      error_ = std::string("cannot watch descriptor ") + std::to_string(w.fd) + ": " +
               std::strerror(errno);
      return false;
    }
    if (wanted == 0) {
      w.registered = false;
      w.armed = 0;
      return true;
    }
  }
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, w.fd, &event) != 0) {
    if (errno != EEXIST || epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, w.fd, &event) != 0) {
      error_ = std::string("cannot watch descriptor ") + std::to_string(w.fd) + ": " +
               std::strerror(errno);
      return false;
    }
  }
  w.registered = true;
  w.armed = wanted;
  return true;
}

EventLoop::TimerId EventLoop::AddTimer(Clock::time_point when, TimerCallback callback) {
  const TimerId id = next_timer_++;
  timer_callbacks_.emplace(id, std::move(callback));
  timers_.push(Timer{when, id});
  return id;
}

void EventLoop::CancelTimer(TimerId id) { timer_callbacks_.erase(id); }

// Returns how many callbacks ran; `woke` is when the wait ended.
int EventLoop::Wait(Clock::duration wait, const sigset_t* mask, Clock::time_point& woke) {
  std::array<epoll_event, 64> events;
  const timespec limit = ToTimespec(wait);
  int ready = -1;
  errno = ENOSYS;
  if (!pwait2_missing_) {
    ready = epoll_pwait2(epoll_fd_, events.data(), static_cast<int>(events.size()), &limit, mask);
  }
  if (ready < 0 && errno == ENOSYS) {  // kernels and emulators before 5.11: asked once
    pwait2_missing_ = true;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    ready = epoll_pwait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                        static_cast<int>(std::clamp<long long>(ms, 0, 86400000)), mask);
  }
  woke = Clock::now();
  int ran = 0;
  dispatching_ = true;
  for (int i = 0; i < ready; ++i) {
    const epoll_event& e = events[static_cast<std::size_t>(i)];
    auto found = watches_.find(e.data.u64);
    if (found == watches_.end() || found->second.removed) continue;
    WatchEntry& w = found->second;  // stays in place while other watches come and go
    if ((w.armed & EPOLLONESHOT) != 0) w.armed = 0;  // disarmed by the event
    w.callback(e.events);
    ++ran;
  }
  dispatching_ = false;
  for (WatchId id : removed_) watches_.erase(id);
  removed_.clear();
  return ran;
}

// The clock is read twice a pass: for the wait, and once when it ends.
EventLoop::Pass EventLoop::RunOnce(Clock::time_point until, const sigset_t* wait_mask) {
  // Skip cancelled timers so that they do not cut the wait short.
  while (!timers_.empty() && timer_callbacks_.count(timers_.top().id) == 0) timers_.pop();
  if (!timers_.empty()) until = std::min(until, timers_.top().when);
  const auto now = Clock::now();
  Pass pass;
  pass.ready = Wait(until > now ? until - now : Clock::duration::zero(), wait_mask, pass.woke);
  pass.timers = RunDueTimers(pass.woke);
  return pass;
}

// Timers due by `now` run in the order of their times; timers they add run on a later
// pass. Returns how many ran.
std::size_t EventLoop::RunDueTimers(Clock::time_point now) {
  std::size_t ran = 0;
  due_.clear();
  while (!timers_.empty() && timers_.top().when <= now) {
    due_.push_back(timers_.top().id);
    timers_.pop();
  }
  for (std::size_t i = 0; i < due_.size(); ++i) {
    auto found = timer_callbacks_.find(due_[i]);
    if (found == timer_callbacks_.end()) continue;  // cancelled, by an earlier one too
    const TimerCallback callback = std::move(found->second);
    timer_callbacks_.erase(found);
    callback();
    ++ran;
  }
  return ran;
}
