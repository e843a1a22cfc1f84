// What the poll loop tells the components that watch it: every round that ends (completed
// or abandoned, and why), every control request that ends, and a tick on every pass of the
// loop. Metrics, watchdog notices and device status topics are built on it.
//
// Observers are called on the loop's thread, in the order they were added, after the
// loop's own status line for the event; they must not block (no disk, no network waits).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

/// Why a round ended.
enum class RoundCause {
  kCompleted,         ///< the device published its record
  kSilence,           ///< nothing arrived for the timeout
  kHandshakeRefused,  ///< the device refused the answer to a poll frame
  kAnswerRefused,     ///< the device refused the answer to a request (checksum, length)
  kOverflow,          ///< the answer did not fit the device's receive buffer
  kPortGone,          ///< the line vanished or could not be opened
  kInterrupted,       ///< the host was stopped during the round
};

/// How a control request ended.
enum class ControlOutcome {
  kAcknowledged,   ///< result 1
  kRefused,        ///< result 3: the device answered with a refusal
  kRejectedText,   ///< the device refused the request text; nothing was sent
  kNotRecognised,  ///< the device does not know the code; nothing was sent
  kNotAnswered,    ///< the exchange ended before the write request went out
  kUnknown,        ///< the write request went out but no judged answer came back
  kInterrupted,    ///< the host was stopped during the exchange
};

/// A short stable name of a cause or outcome ("silence", "acknowledged", ...).
const char* CauseName(RoundCause cause);
const char* OutcomeName(ControlOutcome outcome);

struct RoundEnd {
  const std::string& device;  ///< the device's name
  std::size_t device_index;   ///< the device's place in the loop, from 0, in the order added
  std::uint64_t number;       ///< rounds started by this device so far, this one included
  RoundCause cause;
  std::chrono::nanoseconds round_time;  ///< from the round's start to its end
  double wire_seconds;                  ///< time the round's bytes took on the line
  int step;                             ///< the device's step when an abandoned round ended
  bool completed() const { return cause == RoundCause::kCompleted; }
};

struct ControlEnd {
  const std::string& device;
  std::size_t device_index;
  int code;
  const std::string& request;  ///< the request's JSON text
  int result;                  ///< the device's control result (1 acknowledged, 3 refused, -1)
  ControlOutcome outcome;
  const std::string& text;  ///< the outcome in words, as the status line has it
};

/// Why the loop's passes woke: a pass counts under each reason it had, so the reasons
/// may add up to more than the passes.
struct WakeReasons {
  std::uint64_t passes = 0;    ///< returns from the wait
  std::uint64_t deadline = 0;  ///< the wait ran out: a line's deadline or the loop's tick
  std::uint64_t readable = 0;  ///< a serial line was readable
  std::uint64_t notice = 0;    ///< another descriptor: a writer's eventfd, a socket, a stop
  std::uint64_t timer = 0;     ///< a timer of the event loop ran
};

/// Counts one pass into `reasons`: `ready` descriptors were handled, `lines` of them
/// serial lines, and `timers` timers ran.
void CountPass(WakeReasons& reasons, std::size_t ready, std::size_t lines, std::size_t timers);

/// "P (D deadline, R readable, N notice, T timer)": the counts, or with `device_rounds`
/// not 0 the counts per device-round, to two decimals.
std::string WakeReasonsText(const WakeReasons& reasons, std::uint64_t device_rounds);

class LoopObserver {
 public:
  virtual ~LoopObserver() = default;
  virtual void OnRoundEnd(const RoundEnd& /*end*/) {}
  virtual void OnControlEnd(const ControlEnd& /*end*/) {}
  /// Once on every pass of the event loop, after its wait and what it woke for.
  virtual void OnProgress(std::chrono::steady_clock::time_point /*now*/) {}
};
