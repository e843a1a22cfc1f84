/*
 * Gives queued bytes absolute due times and hands them out once due. Enqueue fixes a start for
 * each segment, and line_free_at_ carries the end of the schedule from call to call, so answers
 * never overlap. A writer takes bytes through CopyDue, or Head with DueCount, and then passes the
 * number written to Consume.
 */
#include "transmit_queue.h"

#include <algorithm>

namespace tq8031sim {

TransmitQueue::TransmitQueue(std::optional<Pace> pace) : pace_(pace) {
  // An unusable pace is dropped, which leaves the queue unpaced.
  if (pace_ && !IsUsable(*pace_)) pace_.reset();
}

std::chrono::nanoseconds TransmitQueue::Through(std::size_t count) const {
  if (!pace_) return std::chrono::nanoseconds(0);
  return CharacterTimes(*pace_, count);
}

void TransmitQueue::Enqueue(const std::vector<Segment>& segments, TimePoint now) {
  const std::size_t queued_before = pending_.size();
  for (const Segment& segment : segments) {
    // At 1 ms per character, 10 bytes starting at 5 ms free the line at 15 ms; a next segment with
    // a 2 ms pause starts at 17 ms.
    const TimePoint start = std::max(now, line_free_at_) + segment.answer_delay +
                            std::chrono::milliseconds(segment.delay_ms);
    line_free_at_ = start + Through(segment.bytes.size());
    // An empty segment still delays what follows, but queues nothing.
    if (!segment.bytes.empty()) pending_.push_back(Pending{start, segment.bytes, 0});
  }
  // A call that queued no bytes marks no answer end.
  if (pending_.size() > queued_before) pending_.back().ends_answer = true;
}

std::optional<TransmitQueue::TimePoint> TransmitQueue::NextDue() const {
  if (pending_.empty()) return std::nullopt;
  const Pending& head = pending_.front();
  // Deadlines count from the segment's start: with 3 bytes sent, the next is due after 4 character
  // times.
  return head.start + Through(head.sent + 1);
}

// Counts within the first segment only, because Head() points into that segment's bytes.
std::size_t TransmitQueue::DueCount(TimePoint now) const {
  if (pending_.empty()) return 0;
  const Pending& head = pending_.front();
  if (!pace_) return head.start <= now ? head.bytes.size() - head.sent : 0;
  std::size_t due = head.sent;
  while (due < head.bytes.size() && head.start + Through(due + 1) <= now) ++due;
  return due - head.sent;
}

std::size_t TransmitQueue::CopyDue(TimePoint now, std::uint8_t* out, std::size_t room) const {
  std::size_t copied = 0;
  for (const Pending& segment : pending_) {
    std::size_t due = segment.sent;
    while (due < segment.bytes.size() && segment.start + Through(due + 1) <= now) ++due;
    const std::size_t n = std::min(due - segment.sent, room - copied);
    std::copy_n(segment.bytes.begin() + static_cast<std::ptrdiff_t>(segment.sent), n, out + copied);
    copied += n;
    // A segment not due to its end holds back the ones after it.
    if (copied == room || due < segment.bytes.size()) break;
  }
  return copied;
}

const std::uint8_t* TransmitQueue::Head() const {
  const Pending& head = pending_.front();
  return head.bytes.data() + head.sent;
}

std::size_t TransmitQueue::Consume(std::size_t count) {
  std::size_t answers_ended = 0;
  while (count > 0 && !pending_.empty()) {
    Pending& head = pending_.front();
    // A partial write may end inside a segment, which then stays at the front with sent advanced.
    const std::size_t taken = std::min(count, head.bytes.size() - head.sent);
    head.sent += taken;
    count -= taken;
    if (head.sent == head.bytes.size()) {
      if (head.ends_answer) ++answers_ended;
      pending_.pop_front();
    }
  }
  return answers_ended;
}

}  // namespace tq8031sim
