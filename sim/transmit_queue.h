// Schedule of the bytes to send: segments after their pauses and, when paced, one byte
// per character time on absolute deadlines, so that late wake-ups do not add up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "engine.h"
#include "pace.h"

namespace tq8031sim {

class TransmitQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  /// Without a pace every segment is due whole at its start. With one, byte i of a
  /// segment is due when a real line would have finished sending it: i + 1 character
  /// times after the segment's start.
  explicit TransmitQueue(std::optional<Pace> pace = std::nullopt);

  /// Queues an answer produced at `now`; the first pause starts at `now` or when the
  /// line becomes free, whichever is later. The segments of one call make one answer.
  void Enqueue(const std::vector<Segment>& segments, TimePoint now);

  bool Empty() const { return pending_.empty(); }

  /// When the first queued byte is due; nullopt when the queue is empty.
  std::optional<TimePoint> NextDue() const;

  /// Number of bytes from Head() that are due at `now`.
  std::size_t DueCount(TimePoint now) const;

  /// The first queued byte; the due bytes follow it contiguously. Only when not Empty().
  const std::uint8_t* Head() const;

  /// Copies the bytes due at `now`, across segments, to `out` (at most `room`); returns how
  /// many. They stay queued until consumed: a burst goes out in one write.
  std::size_t CopyDue(TimePoint now, std::uint8_t* out, std::size_t room) const;

  /// Removes `count` bytes (at most DueCount) after they were written; returns how many
  /// answers had their last byte among them.
  std::size_t Consume(std::size_t count);

 private:
  struct Pending {
    TimePoint start;
    Bytes bytes;
    std::size_t sent = 0;
    bool ends_answer = false;
  };

  // Time from a segment's start until `count` of its bytes are through the line.
  std::chrono::nanoseconds Through(std::size_t count) const;

  std::optional<Pace> pace_;
  std::deque<Pending> pending_;
  TimePoint line_free_at_{};
};

}  // namespace tq8031sim
