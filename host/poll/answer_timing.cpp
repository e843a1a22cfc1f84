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

}  // namespace

AnswerTiming::AnswerTiming(Duration character)
    : character_(std::max(character, Duration(1))),
      margin_(character_ / kMarginDivisor),
      step_(std::max(character_ / kStepDivisor, Duration(1))) {}

std::optional<AnswerTiming::Duration> AnswerTiming::FirstRead(std::size_t frame) {
  if (frame >= kFrames) return std::nullopt;
  Frame& f = frames_[frame];
  f.follow_up.reset();
  f.latest.reset();  // a new answer
  if (f.bytes == 0) return std::nullopt;
  return f.expected;
}

std::optional<AnswerTiming::Duration> AnswerTiming::AfterIncomplete(std::size_t frame, Duration at,
                                                                    std::size_t bytes,
                                                                    bool precise) {
  if (frame >= kFrames) return std::nullopt;
  Frame& f = frames_[frame];
  f.follow_up.reset();
  f.streak = 0;
  if (f.bytes == 0 || bytes >= f.bytes) return std::nullopt;
  // The last byte in arrived by `at`, and the rest follow a character apart: the answer is
  // complete by then, however late the read that found this was.
  const auto missing = static_cast<Duration::rep>(f.bytes - bytes);
  const Duration reach = at + missing * character_;
  f.latest = f.latest ? std::min(*f.latest, reach) : reach;
  // Without knowing where the answer stands, the next byte's arrival is watched for.
  if (!precise) return std::nullopt;
  f.follow_up = *f.latest + margin_;
  return f.follow_up;
}

void AnswerTiming::Complete(std::size_t frame, Duration at, std::size_t bytes, Read how) {
  if (frame >= kFrames || bytes == 0) return;
  Frame& f = frames_[frame];
  f.bytes = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, UINT32_MAX));
  switch (how) {
    case Read::kFirst: {
      const unsigned doublings = std::min(f.streak / kReadsPerDoubling, kMostDoublings);
      f.expected = std::max(Duration::zero(), f.expected.value_or(at) - step_ * (1 << doublings));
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
}

std::optional<AnswerTiming::Duration> AnswerTiming::Expected(std::size_t frame) const {
  if (frame >= kFrames) return std::nullopt;
  return frames_[frame].expected;
}

std::size_t AnswerTiming::Bytes(std::size_t frame) const {
  return frame < kFrames ? frames_[frame].bytes : 0;
}
