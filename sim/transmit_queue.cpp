#include "transmit_queue.h"

#include <algorithm>

namespace tq8031sim {

TransmitQueue::TransmitQueue(std::optional<Pace> pace) : pace_(pace) {
  if (pace_ && (pace_->baud == 0 || pace_->bits_per_char == 0)) pace_.reset();
}

std::chrono::nanoseconds TransmitQueue::Offset(std::size_t index) const {
  if (!pace_) return std::chrono::nanoseconds(0);
  // index * bits * 1e9 / baud, split so that no product can overflow.
  const std::uint64_t per_char = std::uint64_t{pace_->bits_per_char} * 1'000'000'000u;
  const std::uint64_t baud = pace_->baud;
  const std::uint64_t n = index;
  const std::uint64_t ns = (n / baud) * per_char + ((n % baud) * per_char) / baud;
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(ns));
}

void TransmitQueue::Enqueue(const std::vector<Segment>& segments, TimePoint now) {
  for (const Segment& segment : segments) {
    const TimePoint start =
        std::max(now, line_free_at_) + std::chrono::milliseconds(segment.delay_ms);
    line_free_at_ = start + Offset(segment.bytes.size());
    if (!segment.bytes.empty()) pending_.push_back(Pending{start, segment.bytes, 0});
  }
}

std::optional<TransmitQueue::TimePoint> TransmitQueue::NextDue() const {
  if (pending_.empty()) return std::nullopt;
  const Pending& head = pending_.front();
  return head.start + Offset(head.sent);
}

std::size_t TransmitQueue::DueCount(TimePoint now) const {
  if (pending_.empty()) return 0;
  const Pending& head = pending_.front();
  std::size_t due = head.sent;
  while (due < head.bytes.size() && head.start + Offset(due) <= now) ++due;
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
