// An entry for the audit trail of remote control: made on the event loop, written by
// the outbox's thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "record_format.h"
#include "uplink_payload.h"

struct AuditJob {
  std::uint64_t key = 0;  ///< the loop's name for a request, to finish it by
  bool finish = false;    ///< false: a request as received; true: the outcome of `key`
  std::string time, topic, text, device, outcome, reason;
  std::optional<int> result;  ///< none while the request waits for its outcome
};

/// The time now, as the audit trail and the control results give it.
inline std::string AuditTimeNow() { return LocalTimeText(std::time(nullptr)); }
