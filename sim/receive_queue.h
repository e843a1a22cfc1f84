// What the master sent, handed to the engine when a real line would have delivered it.
// Paced, byte k is delivered no earlier than max(its arrival, the delivery of byte k-1)
// plus one character time; deadlines within a run of back-to-back bytes are computed from
// the run's start, so that late wake-ups do not add up. Unpaced, every byte is due at its
// arrival.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "pace.h"
#include "protocol.h"

namespace tq8031sim {

class ReceiveQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  /// A byte handed over, with the time a real line would have delivered it.
  struct Delivery {
    std::uint8_t byte;
    TimePoint due;
  };

  /// Holds at most `capacity` bytes (at least 1); the program stops reading the line
  /// while it is full, so that a master sending faster than the line meets back-pressure
  /// instead of an ever longer queue.
  explicit ReceiveQueue(std::optional<Pace> pace = std::nullopt, std::size_t capacity = 4096);

  /// Bytes that can still be taken in.
  std::size_t Room() const { return capacity_ - held_; }
  bool Empty() const { return held_ == 0; }

  /// Takes in `size` bytes read at `now`; bytes beyond Room() are dropped (the caller
  /// reads no more than Room()).
  void Arrive(const std::uint8_t* data, std::size_t size, TimePoint now);

  /// When the first held byte is due; nullopt when none is held.
  std::optional<TimePoint> NextDue() const;

  /// Removes and returns the first held byte if it is due at `now`.
  std::optional<Delivery> TakeDue(TimePoint now);

 private:
  struct Chunk {
    TimePoint run_start;  // when the run of back-to-back bytes it belongs to began
    std::uint64_t first;  // index in that run of its first byte
    Bytes bytes;
    std::size_t taken = 0;
  };

  TimePoint DueAt(const Chunk& chunk, std::size_t index) const;

  std::optional<Pace> pace_;
  std::size_t capacity_;
  std::size_t held_ = 0;
  std::deque<Chunk> chunks_;
  // The run the last byte taken in belongs to: its start and its length so far.
  TimePoint run_start_{};
  std::uint64_t run_length_ = 0;
};

}  // namespace tq8031sim
