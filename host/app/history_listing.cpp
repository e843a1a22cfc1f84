#include "history_listing.h"

#include "commands.h"
#include "history.h"

int ListHistory(const std::string& path, std::optional<std::uint32_t> data_id,
                const ListingFormat& format, std::FILE* out,
                const std::function<void(const std::string&)>& report) {
  std::string error;
  auto history = HistoryStore::OpenForReading(path, error);
  if (!history) {
    report(error);
    return kExitFailure;
  }
  bool damaged = false;
  if (!history->Damage().empty()) {
    damaged = true;
    report("history " + path + ": the database is damaged (SQLite's quick check: " +
           history->Damage() + "); only rows that pass their checks are listed");
  }
  if (!format.header.empty()) std::fprintf(out, "%s\n", format.header.c_str());
  bool written = true;
  std::uint64_t skipped = 0;
  const bool read = history->ForEachRecord(
      data_id,
      [&](const StoredRecord& record) {
        written = std::fprintf(out, "%s\n", format.line(record).c_str()) >= 0;
        return written;
      },
      [&](std::int64_t, const std::string& why) {
        ++skipped;
        report(why + "; skipped");
        return true;
      },
      error);
  if (std::fflush(out) != 0) written = false;
  if (!read) {
    report(error);
    return kExitFailure;
  }
  if (!written) {
    report("cannot write the listing to standard output");
    return kExitFailure;
  }
  if (skipped > 0) {
    report(std::to_string(skipped) + (skipped == 1 ? " part" : " parts") +
           " of the history could not be used and " + (skipped == 1 ? "was" : "were") + " skipped");
  }
  return damaged || skipped > 0 ? kExitFailure : kExitOk;
}
