#include "answer_timing.h"

#include <algorithm>

namespace {

// The margin covers the jitter of a character's arrival (the device's and the kernel's
// hand-off); the step is how far a read that found its answer complete probes earlier,
// at first; it doubles at most this many times (to 64 steps, a character).
constexpr int kMarginDivisor = 8;
constexpr int kStepDivisor = 64;
constexpr unsigned kMostDoublings = 6;

}  // namespace

AnswerTiming::AnswerTiming(Duration character)
    : character_(std::max(character, Duration(1))),
      margin_(character_ / kMarginDivisor),
      step_(std::max(character_ / kStepDivisor, Duration(1))) {}

std::optional<AnswerTiming::Duration> AnswerTiming::FirstRead(std::size_t frame) const {
  if (frame >= kFrames || frames_[frame].bytes == 0) return std::nullopt;
  return frames_[frame].expected;
}

std::optional<AnswerTiming::Duration> AnswerTiming::AfterIncomplete(std::size_t frame, Duration at,
                                                                    std::size_t bytes,
                                                                    bool precise) {
  if (frame >= kFrames) return std::nullopt;
  Frame& f = frames_[frame];
  f.follow_up.reset();
  f.streak = 0;
  // Without knowing where the answer stands, the next byte's arrival is watched for.
  if (!precise || f.bytes == 0 || bytes >= f.bytes) return std::nullopt;
  const auto missing = static_cast<Duration::rep>(f.bytes - bytes);
  f.follow_up = at + missing * character_ + margin_;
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
      f.expected = at + margin_;
      f.streak = 0;
      break;
    case Read::kWatched:
      f.expected = f.expected ? std::min(*f.expected, at) : at;
      f.streak = 0;
      break;
  }
  f.follow_up.reset();
}

std::optional<AnswerTiming::Duration> AnswerTiming::Expected(std::size_t frame) const {
  if (frame >= kFrames) return std::nullopt;
  return frames_[frame].expected;
}

std::size_t AnswerTiming::Bytes(std::size_t frame) const {
  return frame < kFrames ? frames_[frame].bytes : 0;
}
