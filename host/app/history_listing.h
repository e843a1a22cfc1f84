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
#include "time_text.h"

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
