// What the web console's audit route reads: the uplink's audit trail, handed to the web
// server (which may not depend on the uplink) as a function run on its worker thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "web_server.h"

/// WebSources::audit: the audit trail of `device` read on the worker's connection.
bool ReadWebAudit(HistoryStore& history, const std::string& device, std::size_t limit,
                  std::vector<AuditLine>& lines, std::string& error);
