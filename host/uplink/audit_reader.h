// The audit trail of control requests (the remote_control_audit table UplinkStore keeps,
// see uplink_store.h) read back, for the web console: on any connection to the history,
// a read-only one included; nothing is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

/// One request as the audit trail holds it; `result` and `reason` absent when null.
struct AuditEntry {
  std::string received;
  std::string topic;  ///< where it came from: an MQTT topic, "local: ...", "web:USER"
  std::string text;   ///< the request's bytes as received (not always UTF-8)
  std::string outcome;
  std::optional<std::int64_t> result;
  std::optional<std::string> reason;
};

/// The newest `limit` requests for `device`, newest first, read on `db` (the history
/// `path`, named in errors). A file without an audit trail yet has none (true, empty).
/// False and `error` when the table cannot be read.
bool ReadAuditTrail(sqlite3* db, const std::string& path, const std::string& device,
                    std::size_t limit, std::vector<AuditEntry>& entries, std::string& error);
