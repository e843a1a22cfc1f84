/*
 * Reads one device's audit trail through the given history's connection and moves each entry into
 * the web server's own line type.
 */
#include "web_audit_source.h"

#include "audit_reader.h"
#include "history.h"

bool ReadWebAudit(HistoryStore& history, const std::string& device, std::size_t limit,
                  std::vector<AuditLine>& lines, std::string& error) {
  // Cleared before reading, so a failed read leaves no lines of an earlier call.
  lines.clear();
  std::vector<AuditEntry> entries;
  if (!ReadAuditTrail(history.Connection(), history.Path(), device, limit, entries, error)) {
    return false;
  }
  for (AuditEntry& e : entries) {
    lines.push_back(AuditLine{std::move(e.received), std::move(e.topic), std::move(e.text),
                              std::move(e.outcome), e.result, std::move(e.reason)});
  }
  return true;
}
