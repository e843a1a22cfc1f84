// The listing of `qrxhost history`. The database is opened for reading only; a row that
// fails its checks is reported and skipped, never printed, and makes the status non-zero.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

struct StoredRecord;

/// How the listing looks: a first line (a CSV header; none when empty) and a line per record.
struct ListingFormat {
  std::string header;
  std::function<std::string(const StoredRecord&)> line;
};

/// Writes the records of `path` (of one data_id or all) to `out`; problems go to `report`.
/// Returns the exit status: 0 only when every row was listed.
int ListHistory(const std::string& path, std::optional<std::uint32_t> data_id,
                const ListingFormat& format, std::FILE* out,
                const std::function<void(const std::string&)>& report);
