/*
 * Hands each audit job to the uplink or, when there is none but a history path is given, to a
 * writer owned here; with neither, the job is dropped.
 */
#include "control_audit.h"

#include "log.h"

ControlAudit::ControlAudit(Uplink* uplink, const std::string& history_path)
    : uplink_(uplink),
      writer_(uplink == nullptr && !history_path.empty()
                  ? std::make_unique<AuditWriter>(history_path, LogWarning)
                  : nullptr) {}

bool ControlAudit::Start(std::string& error) { return writer_ == nullptr || writer_->Start(error); }

void ControlAudit::Audit(AuditJob job) {
  if (uplink_ != nullptr) return uplink_->Audit(std::move(job));
  if (writer_) writer_->Audit(std::move(job));
}

void ControlAudit::Stop() {
  if (writer_) writer_->Stop();
}
