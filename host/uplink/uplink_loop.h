// The uplink on the host's event loop: its descriptors and timer beside the serial
// lines, rounds and controls told to it, remote controls queued on the devices' lines.
#pragma once

#include <chrono>
#include <cstdint>

#include "loop_observer.h"
#include "poll_loop.h"
#include "uplink.h"

class UplinkOnLoop : public LoopObserver {
 public:
  /// Watches the uplink's descriptors on `loop`'s event loop; both outlive this.
  UplinkOnLoop(Uplink& uplink, PollLoop& loop);
  ~UplinkOnLoop() override;
  UplinkOnLoop(const UplinkOnLoop&) = delete;
  UplinkOnLoop& operator=(const UplinkOnLoop&) = delete;

  void OnRoundEnd(const RoundEnd& end) override;
  void OnProgress(std::chrono::steady_clock::time_point now) override;

  /// After the loop: gives the uplink up to `limit` to have the broker acknowledge every
  /// stored row, then stops it ("offline" published, the connection closed).
  void Finish(std::chrono::milliseconds limit);

 private:
  void SyncSocket();
  void ArmTimer(std::chrono::steady_clock::time_point when);
  void CloseWatchedSocket();

  Uplink& uplink_;
  PollLoop& loop_;
  EventLoop::WatchId worker_watch_ = 0, starter_watch_ = 0, socket_watch_ = 0;
  EventLoop::TimerId timer_ = 0;
  std::chrono::steady_clock::time_point timer_at_{};
  // The socket is watched through a duplicate of its own, so that libmosquitto closing
  // its descriptor never leaves a registration behind on a number reused by a line.
  int watched_socket_ = -1;
  std::uint64_t watched_attempt_ = 0;
  bool watched_write_ = false;
};
