#include "transmit_queue.h"

#include <algorithm>

namespace tq8031sim {

TransmitQueue::TransmitQueue(std::optional<Pace> pace) : pace_(pace) {
  if (pace_ && !IsUsable(*pace_)) pace_.reset();
}

std::chrono::nanoseconds TransmitQueue::Through(std::size_t count) const {
  if (!pace_) return std::chrono::nanoseconds(0);
  return CharacterTimes(*pace_, count);
}

void TransmitQueue::Enqueue(const std::vector<Segment>& segments, TimePoint now) {
  for (const Segment& segment : segments) {
    const TimePoint start =
        std::max(now, line_free_at_) + std::chrono::milliseconds(segment.delay_ms);
    line_free_at_ = start + Through(segment.bytes.size());
    if (!segment.bytes.empty()) pending_.push_back(Pending{start, segment.bytes, 0});
  }
}

std::optional<TransmitQueue::TimePoint> TransmitQueue::NextDue() const {
  if (pending_.empty()) return std::nullopt;
  const Pending& head = pending_.front();
  return head.start + Through(head.sent + 1);
}

std::size_t TransmitQueue::DueCount(TimePoint now) const {
  if (pending_.empty()) return 0;
  const Pending& head = pending_.front();
  if (!pace_) return head.start <= now ? head.bytes.size() - head.sent : 0;
  std::size_t due = head.sent;
  while (due < head.bytes.size() && head.start + Through(due + 1) <= now) ++due;
  return due - head.sent;
}

const std::uint8_t* TransmitQueue::Head() const {
  const Pending& head = pending_.front();
  return head.bytes.data() + head.sent;
}

void TransmitQueue::Consume(std::size_t count) {
  while (count > 0 && !pending_.empty()) {
    Pending& head = pending_.front();
    const std::size_t taken = std::min(count, head.bytes.size() - head.sent);
    head.sent += taken;
    count -= taken;
    if (head.sent == head.bytes.size()) pending_.pop_front();
  }
}

}  // namespace tq8031sim
