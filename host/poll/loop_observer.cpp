#include "loop_observer.h"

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
  return "unknown";
}
