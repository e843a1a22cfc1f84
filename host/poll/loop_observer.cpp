/*
 * Turns what the poll loop counts and reports into totals and short texts. CountPass adds one pass
 * at a time to counters the caller owns, and WakeReasonsText later prints them, raw or averaged;
 * the two name functions map enum values to fixed words.
 */
#include "loop_observer.h"

#include <cstdio>

void CountPass(WakeReasons& reasons, std::size_t ready, std::size_t lines, std::size_t timers) {
  ++reasons.passes;
  const std::size_t lines_ready = lines < ready ? lines : ready;
  if (lines_ready > 0) ++reasons.readable;
  if (ready > lines_ready) ++reasons.notice;
  if (timers > 0) ++reasons.timer;
  if (ready == 0 && timers == 0) ++reasons.deadline;
}

std::string WakeReasonsText(const WakeReasons& reasons, std::uint64_t device_rounds) {
  const auto per = [device_rounds](std::uint64_t n) {
    char text[32];
    // Zero selects whole counts and so also avoids a division by zero; 5 passes over 2 rounds
    // print as 2.50.
    if (device_rounds == 0) {
      std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(n));
    } else {
      std::snprintf(text, sizeof(text), "%.2f",
                    static_cast<double>(n) / static_cast<double>(device_rounds));
    }
    return std::string(text);
  };
  return per(reasons.passes) + " (" + per(reasons.deadline) + " deadline, " +
         per(reasons.readable) + " readable, " + per(reasons.notice) + " notice, " +
         per(reasons.timer) + " timer)";
}

const char* CauseName(RoundCause cause) {
  switch (cause) {
    case RoundCause::kCompleted:
      return "completed";
    case RoundCause::kSilence:
      return "silence";
    case RoundCause::kHandshakeRefused:
      return "handshake";
    case RoundCause::kAnswerRefused:
      return "checksum";
    case RoundCause::kOverflow:
      return "overflow";
    case RoundCause::kPortGone:
      return "port";
    case RoundCause::kInterrupted:
      return "interrupted";
  }
  return "unknown";
}

const char* OutcomeName(ControlOutcome outcome) {
  switch (outcome) {
    case ControlOutcome::kAcknowledged:
      return "acknowledged";
    case ControlOutcome::kRefused:
      return "refused";
    case ControlOutcome::kRejectedText:
      return "rejected";
    case ControlOutcome::kNotRecognised:
      return "not recognised";
    case ControlOutcome::kNotAnswered:
      return "not answered";
    case ControlOutcome::kUnknown:
      return "unknown";
    case ControlOutcome::kInterrupted:
      return "interrupted";
  }
  // A value outside the enum reads the same as kUnknown here.
  return "unknown";
}
