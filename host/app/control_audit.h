// Where the audit trail of controls goes, for every path a control comes by (the broker,
// the local socket, the web console): through the uplink when there is one, else on a
// writer of the host's own into the history. Without a history there is no audit trail.
#pragma once

#include <memory>
#include <string>

#include "audit_job.h"
#include "audit_writer.h"
#include "uplink.h"

class ControlAudit {
 public:
  /// `uplink` (may be null) outlives this.
  ControlAudit(Uplink* uplink, const std::string& history_path);
  /// The host's own writer, once the history file exists.
  bool Start(std::string& error);
  /// On the loop's thread; queued, never waited for.
  void Audit(AuditJob job);
  /// Writes what is queued to its end (the uplink writes its own).
  void Stop();

 private:
  Uplink* uplink_;
  std::unique_ptr<AuditWriter> writer_;
};
