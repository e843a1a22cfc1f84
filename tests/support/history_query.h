// Reading a host's history database from the outside, as another reader would and
// without the host's code: the one reader the end-to-end and uplink tests check the
// history with after the fact.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// Every row of `sql` as text, its columns joined by '|' and each row ended by ';' (NULL
/// as "NULL"), so one comparison checks a whole table. Read-only; "" when it cannot.
std::string QueryText(const std::string& path, const char* sql);

/// Runs `sql` on the file as another program editing it would (retention, a hand edit);
/// false when it could not.
bool EditHistory(const std::string& path, const char* sql);

/// One stored record as the records table holds it.
struct HistoryRow {
  std::int64_t id;
  std::uint32_t data_id;
  std::string hex;  ///< the record's bytes, lower-case hex
};

/// The records, oldest first, read-only (waiting up to 2 s for a writer's lock); empty
/// when the database cannot be read.
std::vector<HistoryRow> HistoryRows(const std::string& path);

struct HistoryContents {
  std::string integrity;         ///< what PRAGMA integrity_check says ("ok")
  std::vector<std::string> hex;  ///< the records' bytes, oldest first, lower-case hex
};

/// The database's own check and its records' bytes; empty contents when it cannot be
/// opened. It opens read-write, as a program that would repair it does.
HistoryContents ReadHistory(const std::string& path);
