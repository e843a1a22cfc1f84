// When to read a line for the answer to a frame. Rounds repeat their frames, so the host
// learns, for each frame of a device's round, how many bytes its answer has and how long
// after the frame it is complete, and reads the line once at that time: no wake-up for
// each character as the answer trickles in, and no watch to arm again after each.
//
// The learned time adapts both ways:
//  - an answer found incomplete is watched until its next byte arrives, which tells where
//    it stands; the rest is read when it can be complete, and that time is learned (a
//    read that completes the answer at once is learned with a margin for jitter); the
//    bytes an incomplete read found bound the time, so a watch that reports late cannot
//    teach a time later than they allow;
//  - an answer found complete at the first read moves the learned time earlier by a small
//    step, so that reads keep probing for an answer that comes earlier than before; the
//    step doubles after every few such reads in a row, so that a time learned late (a
//    busy loop) is soon undone.
// Until a frame's answer has been seen once the line is watched for it.
//
// A fixed time suits a device that answers in the same time every round. One whose
// answers come earlier or later by more than a quarter of a character (its answer time
// varies, or the line hands bytes over at the ticks of an adapter's timer) is read late
// whenever it is early. So the device's spread is kept: how far its answers wander, over
// all its frames: how late an answer was against the learned time, counted from the bytes
// the read then found short (not from when a watch reported them, which holds the
// wake-up's own delay, long now and then on a loaded machine) less the step that read
// had just probed earlier by (until the device is suspect), or, while answers are
// watched, how far one's completion moved from the same frame's last one (not what a
// late watch reported). It decays by an eighth each answer. One answer wandering that
// far makes the device suspect: the step then quadruples at every read found complete,
// so that the reads soon come early enough to find out whether answers keep wandering.
// A second makes it unsteady: while the spread stays above the quarter, answers are
// watched for their first bytes, read again half a character before their last byte can
// be in and watched for that, so that each is read as soon as it is complete, at the
// cost of three wake-ups for a long answer rather than one.
// Watches on an empty line that find two bytes or more, twice in one answer, show bursts
// (an adapter's latency timer): the device is bursty for a while, and as where an answer
// stands then says nothing about when the rest comes, the rest is watched for rather
// than read at a computed time.
//
// Pure: times are offsets from when the frame went out; the caller keeps the clock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

class AnswerTiming {
 public:
  using Duration = std::chrono::nanoseconds;
  /// Frames of a round that are learned; answers to later frames are watched for.
  static constexpr std::size_t kFrames = 64;

  /// How a read that found the answer complete came about.
  enum class Read {
    kFirst,     ///< at the learned time
    kFollowUp,  ///< at the time AfterIncomplete gave
    kPrecise,   ///< at once when bytes arrived on a line that had been read empty
    kWatched,   ///< after bytes had waited (a watch armed late)
  };

  /// `character` is the time one character takes on the line; the margin and the step
  /// are fractions of it.
  explicit AnswerTiming(Duration character);

  /// A new answer to `frame` is awaited: when to read for it, after the frame went out;
  /// empty: watch.
  std::optional<Duration> FirstRead(std::size_t frame);
  /// A read `at` after the frame found `bytes` of the answer, not all of it; `precise`
  /// when the last of them arrived just before the read (see Read::kPrecise). When to
  /// read again, after the frame; empty: watch.
  std::optional<Duration> AfterIncomplete(std::size_t frame, Duration at, std::size_t bytes,
                                          bool precise);
  /// A read `at` after the frame found the answer complete with `bytes` in all.
  void Complete(std::size_t frame, Duration at, std::size_t bytes, Read how);

  /// The learned time of `frame`'s answer; empty when not learned.
  std::optional<Duration> Expected(std::size_t frame) const;
  /// The learned length of `frame`'s answer; 0 when not learned.
  std::size_t Bytes(std::size_t frame) const;
  /// How far the answers' completions wander (see above).
  Duration Spread() const { return spread_; }
  /// After one answer wandered, until the spread has decayed (see above).
  bool Suspect() const { return spread_ > steady_ && wandered_ >= 1; }
  /// While answers are watched for rather than read at a learned time.
  bool Unsteady() const { return spread_ > steady_ && wandered_ >= 2; }
  /// While answers are taken to come in bursts.
  bool Bursty() const { return bursty_ > 0; }

  Duration Margin() const { return margin_; }
  /// The smallest step (the one after an incomplete answer).
  Duration Step() const { return step_; }
  /// Reads in a row found complete at the first read before the step doubles.
  static constexpr unsigned kReadsPerDoubling = 4;
  /// Answers without bursts after which the device is no longer bursty.
  static constexpr unsigned kBurstyAnswers = 32;

 private:
  struct Frame {
    std::optional<Duration> expected;
    std::optional<Duration> follow_up;  // the read AfterIncomplete planned
    std::optional<Duration> latest;     // the answer in progress is complete by then
    std::optional<Duration> planned;    // its first read, when at the learned time
    std::optional<Duration> pinned;     // when the last answer the reads pinned down was complete
    Duration probed{0};                 // how far the last answer's read moved the time earlier
    std::uint32_t bytes = 0;
    std::uint32_t seen = 0;    // bytes of the answer in progress found so far
    std::uint32_t streak = 0;  // answers in a row found complete at the first read
    std::uint8_t bursts = 0;   // watches of the answer in progress that found bytes together
    bool uncertain = false;    // a watch reported the answer in progress late
    bool judged = false;       // how late it was against the learned time is counted
  };

  void LearnSpread(Frame& f, Duration at, Read how);
  void Wandered(Duration by);

  Duration character_, margin_, step_, steady_;
  Duration spread_{0};
  std::uint32_t wandered_ = 0;  // answers that wandered while the spread is above steady_
  std::uint32_t bursty_ = 0;    // answers left to take as bursty
  std::array<Frame, kFrames> frames_{};
};
