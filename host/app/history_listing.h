// The listing of `qrxhost history`. The database is opened for reading only; a row that
// fails its checks is reported and skipped, never printed, and makes the status non-zero.
// Besides: the times --since and --until take, and the columns --columns picks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history.h"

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
/// As above, the records `query` takes; a device the history does not know is an error
/// naming the ones it does.
int ListHistory(const std::string& path, const RecordQuery& query, const ListingFormat& format,
                std::FILE* out, const std::function<void(const std::string&)>& report);

/// Seconds since 1970 of local midnight at the start of a date; nullopt when there is none.
using LocalMidnight = std::function<std::optional<std::int64_t>(int year, int month, int day)>;
/// The machine's own local midnight (mktime).
std::optional<std::int64_t> MachineLocalMidnight(int year, int month, int day);

/// A time as --since and --until take it, in seconds since 1970: RFC 3339 with its offset
/// or Z ("2026-12-18T13:45:00+01:00", fractions of a second dropped), a date alone (local
/// midnight at its start) or a time before `now`: "-90s", "-30m", "-1h", "-7d". False and
/// `error` (naming the text and the forms) otherwise.
bool ParseHistoryTime(std::string_view text, std::int64_t now, const LocalMidnight& midnight,
                      std::int64_t& seconds, std::string& error);

/// A value of the register map as a CSV column: its name and unit (empty: none).
struct ValueColumn {
  std::string name;
  std::string unit;
};

/// The columns of `qrxhost history --csv --columns`: the record's own, or a value's.
struct CsvColumn {
  enum class Kind { kId, kTime, kDevice, kDataId, kRecordId, kHex, kValue };
  Kind kind = Kind::kId;
  std::size_t value = 0;  ///< kValue: its index among the map's values
};

/// The columns `wanted` names, in its order: the fixed ones (id, time, device, data_id,
/// record_id, hex) and the names of `values`. False and `error` listing what there is
/// for a name that is neither, or one given twice.
bool SelectCsvColumns(const std::vector<std::string>& wanted,
                      const std::vector<ValueColumn>& values, std::vector<CsvColumn>& columns,
                      std::string& error);
/// The header: fixed columns by name, a value as "name [unit]" (its name alone without one).
std::string CsvColumnsHeader(const std::vector<CsvColumn>& columns,
                             const std::vector<ValueColumn>& values);
/// One row of the columns; `value_fields` holds a field per value of the map (empty ones
/// when the record was not decoded).
std::string CsvColumnsLine(const std::vector<CsvColumn>& columns, const StoredRecord& record,
                           const std::vector<std::string>& value_fields);
