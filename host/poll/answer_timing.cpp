#include "answer_timing.h"

#include <algorithm>

namespace {

// The margin covers the jitter of a character's arrival (the device's and the kernel's
// hand-off). It is small: the time it is added to is when a watch reported the byte,
// which already holds the wake-up's own delay, and each answer read on time pays all of
// it. The step is how far a read that found its answer complete probes earlier, at
// first; it doubles at most this many times (to 64 steps, a character).
constexpr int kMarginDivisor = 32;
constexpr int kStepDivisor = 64;
constexpr unsigned kMostDoublings = 6;
// Answers that wander by more than this part of a character make the device unsteady:
// above the wake-up delays of a loaded machine (tens of microseconds), below what a
// varying answer time or an adapter's timer makes of them (milliseconds).
constexpr int kSteadyDivisor = 4;
// The spread loses this part of itself with every answer.
constexpr int kSpreadDecayDivisor = 8;

AnswerTiming::Duration Distance(AnswerTiming::Duration a, AnswerTiming::Duration b) {
  return a > b ? a - b : b - a;
}

}  // namespace

AnswerTiming::AnswerTiming(Duration character)
    : character_(std::max(character, Duration(1))),
      margin_(character_ / kMarginDivisor),
      step_(std::max(character_ / kStepDivisor, Duration(1))),
      steady_(character_ / kSteadyDivisor) {}

std::optional<AnswerTiming::Duration> AnswerTiming::FirstRead(std::size_t frame) {
  if (frame >= kFrames) return std::nullopt;
  Frame& f = frames_[frame];
  f.follow_up.reset();
  f.latest.reset();  // a new answer
  f.planned.reset();
  f.seen = 0;
  f.bursts = 0;
  f.uncertain = false;
  f.judged = false;
  if (f.bytes == 0 || Unsteady()) return std::nullopt;
  f.planned = f.expected;
  return f.expected;
}

std::optional<AnswerTiming::Duration> AnswerTiming::AfterIncomplete(std::size_t frame, Duration at,
                                                                    std::size_t bytes,
                                                                    bool precise) {
  if (frame >= kFrames) return std::nullopt;
  Frame& f = frames_[frame];
  f.follow_up.reset();
  f.streak = 0;
  const std::size_t arrived = bytes > f.seen ? bytes - f.seen : 0;
  f.seen = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, UINT32_MAX));
  if (f.bytes == 0 || bytes >= f.bytes) return std::nullopt;
  if (precise && arrived >= 2 && f.bursts < 2 && ++f.bursts == 2) bursty_ = kBurstyAnswers;
  if (f.planned && !f.judged) {
    // The read at the learned time found these bytes (a watch's first report: none). The
    // rest come no faster than a character apart, so the answer was late by at least a
    // character for each byte missing beyond the first, whatever the wake-ups' delays;
    // on a device not suspect yet, less the step the read had just probed earlier by.
    f.judged = true;
    const std::size_t short_by = f.bytes - (precise ? 0 : bytes);
    const Duration late = static_cast<Duration::rep>(short_by - 1) * character_;
    if (short_by >= 2) Wandered(Suspect() ? late : late - f.probed);
  }
  // The last byte in arrived by `at`, and the rest follow a character apart: the answer is
  // complete by then, however late the read that found this was.
  const auto missing = static_cast<Duration::rep>(f.bytes - bytes);
  const Duration reach = at + missing * character_;
  if (precise && f.latest && reach > *f.latest) f.uncertain = true;  // the watch was late
  f.latest = f.latest ? std::min(*f.latest, reach) : reach;
  // Without knowing where the answer stands, the next byte's arrival is watched for; on a
  // bursty line the rest comes with a later burst, whenever that is.
  if (!precise || Bursty()) return std::nullopt;
  if (!Unsteady()) {
    f.follow_up = *f.latest + margin_;
    return f.follow_up;
  }
  // Unsteady: read when all but the last byte are in, then watch for that one, so that
  // neither this byte's wake-up delay nor the margin is paid. With one byte to come, it
  // is watched for at once.
  if (missing < 2) return std::nullopt;
  f.follow_up = *f.latest - character_ / 2;
  return f.follow_up;
}

void AnswerTiming::Wandered(Duration by) {
  if (by <= steady_) return;
  spread_ = std::max(spread_, by);
  if (wandered_ < 2) ++wandered_;
}

// An answer is in, found `how` at `at`: the spread decays, and while the answers are
// watched, how far this one's completion moved from the frame's last is a sign.
void AnswerTiming::LearnSpread(Frame& f, Duration at, Read how) {
  spread_ -= spread_ / kSpreadDecayDivisor;
  if (spread_ <= steady_) wandered_ = 0;
  // When the answer was complete, as far as the reads pin it down: a watch reported its
  // last byte, or a follow-up came after the bytes that bound it; not when a watch
  // reported later than earlier bytes allow (a busy loop).
  const bool late_watch = how == Read::kPrecise && f.latest && at > *f.latest;
  const bool pinned = !f.uncertain && !late_watch &&
                      (how == Read::kPrecise || (how == Read::kFollowUp && f.latest));
  if (!pinned) return;
  const Duration completed = f.latest ? std::min(at, *f.latest) : at;
  if (!f.planned && f.pinned) Wandered(Distance(completed, *f.pinned));
  f.pinned = completed;
}

void AnswerTiming::Complete(std::size_t frame, Duration at, std::size_t bytes, Read how) {
  if (frame >= kFrames || bytes == 0) return;
  Frame& f = frames_[frame];
  const bool learned = f.bytes != 0;
  f.bytes = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, UINT32_MAX));
  const bool suspect = Suspect();
  if (f.bursts < 2 && bursty_ > 0) --bursty_;
  if (learned) LearnSpread(f, at, how);
  f.probed = Duration::zero();
  switch (how) {
    case Read::kFirst: {
      // A suspect device's time, which a wandering answer may have taught, is undone faster.
      const unsigned shift = suspect ? 2 * f.streak : f.streak / kReadsPerDoubling;
      const unsigned doublings = std::min(shift, kMostDoublings);
      const Duration from = f.expected.value_or(at);
      f.expected = std::max(Duration::zero(), from - step_ * (1 << doublings));
      f.probed = from - *f.expected;
      if (f.streak < UINT32_MAX) ++f.streak;
      break;
    }
    case Read::kFollowUp:
      f.expected = f.follow_up.value_or(at);
      f.streak = 0;
      break;
    case Read::kPrecise:
      // A watch that reported late (a busy loop) is no later than an earlier read showed.
      f.expected = (f.latest ? std::min(at, *f.latest) : at) + margin_;
      f.streak = 0;
      break;
    case Read::kWatched:
      f.expected = f.expected ? std::min(*f.expected, at) : at;
      f.streak = 0;
      break;
  }
  f.follow_up.reset();
  f.latest.reset();
  f.planned.reset();
  f.seen = 0;
  f.bursts = 0;
  f.uncertain = false;
  f.judged = false;
}

std::optional<AnswerTiming::Duration> AnswerTiming::Expected(std::size_t frame) const {
  if (frame >= kFrames) return std::nullopt;
  return frames_[frame].expected;
}

std::size_t AnswerTiming::Bytes(std::size_t frame) const {
  return frame < kFrames ? frames_[frame].bytes : 0;
}
