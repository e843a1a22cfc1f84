// qrxhost history: the stored records as JSON lines or CSV, oldest first.

#include <cstdio>

#include "commands.h"
#include "history.h"
#include "record_format.h"

// Prints the stored records to standard output, formatting each one as the history visits it; a
// failed open or read is reported and ends in kExitFailure.
int RunHistory(const HostOptions& o, const Reporter& report) {
  std::string error;
  auto history = HistoryStore::Open(o.history_path, error);
  if (!history) {
    report(error);
    return kExitFailure;
  }
  if (o.csv) std::printf("%s\n", RecordCsvHeader().c_str());
  const bool read = history->ForEachRecord(
      o.history_data_id,
      [&](const StoredRecord& record) {
        const std::string line = o.csv ? RecordCsvLine(record) : RecordJsonLine(record);
        // A failed write returns false, which stops the visit early.
        return std::printf("%s\n", line.c_str()) >= 0;
      },
      error);
  std::fflush(stdout);
  if (!read) {
    report(error);
    return kExitFailure;
  }
  return kExitOk;
}
