/*
 * Holds incoming bytes as chunks, one for each Arrive call that took any in, and computes due
 * times from the start of a run and the byte's index in it. Arrive works at the back, NextDue and
 * TakeDue at the front, so bytes leave in arrival order.
 */
#include "receive_queue.h"

#include <algorithm>

namespace tq8031sim {

ReceiveQueue::ReceiveQueue(std::optional<Pace> pace, std::size_t capacity)
    : pace_(pace), capacity_(std::max<std::size_t>(capacity, 1)) {
  if (pace_ && !IsUsable(*pace_)) pace_.reset();
}

ReceiveQueue::TimePoint ReceiveQueue::DueAt(const Chunk& chunk, std::size_t index) const {
  if (!pace_) return chunk.run_start;
  return chunk.run_start + CharacterTimes(*pace_, chunk.first + index + 1);
}

void ReceiveQueue::Arrive(const std::uint8_t* data, std::size_t size, TimePoint now) {
  size = std::min(size, Room());
  if (size == 0) return;
  // The previous byte is delivered at the end of the current run; a byte arriving at or
  // after that starts a new run from its own arrival.
  const TimePoint previous_delivery =
      pace_ ? run_start_ + CharacterTimes(*pace_, run_length_) : run_start_;
  // At 1 ms a character, three bytes from time 0 end at 3 ms. A byte arriving at 2 ms joins them
  // and is due at 4 ms; one arriving at 5 ms starts a new run and is due at 6 ms.
  if (now >= previous_delivery) {
    run_start_ = now;
    run_length_ = 0;
  }
  chunks_.push_back(Chunk{run_start_, run_length_, Bytes(data, data + size), 0});
  run_length_ += size;
  held_ += size;
}

std::optional<ReceiveQueue::TimePoint> ReceiveQueue::NextDue() const {
  if (chunks_.empty()) return std::nullopt;
  const Chunk& head = chunks_.front();
  return DueAt(head, head.taken);
}

std::optional<ReceiveQueue::Delivery> ReceiveQueue::TakeDue(TimePoint now) {
  if (chunks_.empty()) return std::nullopt;
  Chunk& head = chunks_.front();
  const TimePoint due = DueAt(head, head.taken);
  if (due > now) return std::nullopt;
  const Delivery delivery{head.bytes[head.taken], due};
  ++head.taken;
  --held_;
  // A used-up chunk goes at once, so the front chunk always has a byte left to index.
  if (head.taken == head.bytes.size()) chunks_.pop_front();
  return delivery;
}

}  // namespace tq8031sim
