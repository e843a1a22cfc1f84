/*
 * Runs the uplink inside the host's event loop: fixed watches for the worker and starter
 * descriptors, one timer for Tick(), and a socket watch that comes and goes with the connection.
 * The callbacks call SyncSocket() after their work, to bring that watch in line with the socket
 * the client now has and whether it wants to write. Finish() takes over once the loop has ended:
 * it polls by itself until the uplink has caught up, is disconnected or runs out of time, then
 * stops it.
 */
#include "uplink_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <ctime>

UplinkOnLoop::UplinkOnLoop(Uplink& uplink, PollLoop& loop) : uplink_(uplink), loop_(loop) {
  EventLoop& events = loop_.Events();
  worker_watch_ = events.Watch(uplink_.WorkerFd(), {true, false, false}, [this](std::uint32_t) {
    uplink_.OnWorkerReady();
    SyncSocket();
  });
  starter_watch_ = events.Watch(uplink_.StarterFd(), {true, false, false}, [this](std::uint32_t) {
    uplink_.OnStarterDone();
    SyncSocket();
  });
  uplink_.SetControlSink(
      [this](const std::string& device, ControlRequest request, Uplink::ControlDone done) {
        return loop_.QueueControlFor(device, std::move(request), std::move(done));
      });
  loop_.Observe(*this);
  // Due at once, since the connection is only started by a Tick().
  ArmTimer(std::chrono::steady_clock::now());
}

UplinkOnLoop::~UplinkOnLoop() {
  EventLoop& events = loop_.Events();
  events.Unwatch(worker_watch_);
  events.Unwatch(starter_watch_);
  if (timer_ != 0) events.CancelTimer(timer_);
  CloseWatchedSocket();
  uplink_.SetControlSink({});
}

void UplinkOnLoop::ArmTimer(std::chrono::steady_clock::time_point when) {
  EventLoop& events = loop_.Events();
  // A pending timer gives way only to an earlier one: due at 5 s, it stays for a request of 8 s
  // and is replaced for one of 3 s.
  if (timer_ != 0 && when >= timer_at_) return;
  if (timer_ != 0) events.CancelTimer(timer_);
  timer_at_ = when;
  timer_ = events.AddTimer(when, [this] {
    // Cleared first, or ArmTimer(next) would take the fired timer as still pending and set no new
    // one.
    timer_ = 0;
    const auto next = uplink_.Tick(std::chrono::steady_clock::now());
    SyncSocket();
    ArmTimer(next);
  });
}

void UplinkOnLoop::CloseWatchedSocket() {
  if (socket_watch_ != 0) loop_.Events().Unwatch(socket_watch_);
  socket_watch_ = 0;
  if (watched_socket_ >= 0) close(watched_socket_);
  watched_socket_ = -1;
}

void UplinkOnLoop::SyncSocket() {
  const int fd = uplink_.Socket();
  // A new connection can get the same descriptor number as the last one, so the attempt number
  // tells them apart.
  if (fd < 0 || uplink_.Attempt() != watched_attempt_) CloseWatchedSocket();
  if (fd < 0) return;
  const bool write = uplink_.WantsWrite();
  if (socket_watch_ == 0) {
    watched_socket_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (watched_socket_ < 0) return;
    watched_attempt_ = uplink_.Attempt();
    watched_write_ = write;
    socket_watch_ =
        loop_.Events().Watch(watched_socket_, {true, write, false}, [this](std::uint32_t events) {
          if ((events & EPOLLOUT) != 0) uplink_.OnWritable();
          // OnWritable() may have lost the socket, so it is asked for again before reading.
          if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && uplink_.Socket() >= 0) {
            uplink_.OnReadable();
          }
          SyncSocket();
        });
    if (socket_watch_ == 0) CloseWatchedSocket();
    return;
  }
  if (write != watched_write_ && loop_.Events().SetInterest(socket_watch_, {true, write, false})) {
    watched_write_ = write;
  }
}

void UplinkOnLoop::OnRoundEnd(const RoundEnd& end) {
  uplink_.NoteRound(end.device, end.completed(), static_cast<std::int64_t>(std::time(nullptr)),
                    end.cause == RoundCause::kInterrupted);
  if (end.completed()) uplink_.NoteCommitted();
}

void UplinkOnLoop::OnProgress(std::chrono::steady_clock::time_point) { SyncSocket(); }

void UplinkOnLoop::Finish(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  uplink_.NoteCommitted();
  // The lines are done: a small poll of the uplink's own until it has caught up.
  while (std::chrono::steady_clock::now() < end && uplink_.Connected() && !uplink_.CaughtUp()) {
    pollfd fds[2] = {
        {uplink_.WorkerFd(), POLLIN, 0},
        {uplink_.Socket(), static_cast<short>(POLLIN | (uplink_.WantsWrite() ? POLLOUT : 0)), 0}};
    // The wait is capped at 20 ms so that Tick() and the time limit get their turn on a quiet
    // connection.
    if (poll(fds, fds[1].fd >= 0 ? 2 : 1, 20) > 0) {
      if ((fds[0].revents & POLLIN) != 0) uplink_.OnWorkerReady();
      if (fds[1].fd >= 0 && (fds[1].revents & POLLOUT) != 0) uplink_.OnWritable();
      if (fds[1].fd >= 0 && uplink_.Socket() >= 0 &&
          (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        uplink_.OnReadable();
      }
    }
    uplink_.Tick(std::chrono::steady_clock::now());
  }
  // An open duplicate would keep the connection up after the client has closed its own descriptor.
  CloseWatchedSocket();
  uplink_.Stop();
}
