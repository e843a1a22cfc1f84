// qrxhost history: the stored records as JSON lines or CSV, oldest first; with a
// register map, each record's values too (a "values" object, or a column per name).
// Picked by device or time, they come in the order they were taken.

#include <cstdio>
#include <memory>
#include <vector>

#include "commands.h"
#include "history.h"
#include "history_listing.h"
#include "map_files.h"
#include "record_format.h"

namespace {

std::unique_ptr<regmap::RecordValues> LoadValues(const HostOptions& o, std::string& error) {
  if (o.map_path.empty()) return nullptr;
  regmap::RecordLayout layout;
  if (!LoadModuleLayout(o.module_path, layout, error)) return nullptr;
  auto map = LoadRegisterMap(o.map_path, layout, error);
  if (!map) return nullptr;
  return std::make_unique<regmap::RecordValues>(std::move(map));
}

std::vector<ValueColumn> ValueColumns(const regmap::RecordValues* values) {
  std::vector<ValueColumn> columns;
  if (values == nullptr) return columns;
  for (const regmap::RegisterEntry& e : values->Map().Entries())
    columns.push_back({e.name, e.unit});
  return columns;
}

// Decodes the record: false when the map does not apply (another identifier or size).
bool Decoded(regmap::RecordValues* values, const StoredRecord& record) {
  return values != nullptr &&
         values->Decode(record.record_id, record.bytes.data(), record.bytes.size());
}

// The value fields of the record, one per value of the map (numbers, or empty).
std::vector<std::string> ValueFields(regmap::RecordValues* values, const StoredRecord& record) {
  std::vector<std::string> fields;
  if (values == nullptr) return fields;
  const std::string joined = values->CsvFields(Decoded(values, record));
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = joined.find(',', start);
    fields.push_back(joined.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return fields;
}

// Today's layout, which scripts read by position and by name: the record's columns, then
// each value under its plain name.
ListingFormat DefaultFormat(const HostOptions& o, regmap::RecordValues* values) {
  ListingFormat format;
  if (o.csv)
    format.header = RecordCsvHeader() + (values ? "," + values->CsvHeader() : std::string());
  format.line = [&o, values](const StoredRecord& record) {
    const bool decoded = Decoded(values, record);
    if (!o.csv) return RecordJsonLine(record, decoded ? values->Json() : std::string());
    std::string line = RecordCsvLine(record);
    if (values != nullptr) line += "," + values->CsvFields(decoded);
    return line;
  };
  return format;
}

RecordQuery QueryOf(const HostOptions& o) {
  RecordQuery query;
  query.data_id = o.history_data_id;
  query.device = o.history_device;
  query.since = o.history_since;
  query.until = o.history_until;
  return query;
}

}  // namespace

int RunHistory(const HostOptions& o, const Reporter& report) {
  std::string error;
  const std::unique_ptr<regmap::RecordValues> values = LoadValues(o, error);
  if (!o.map_path.empty() && !values) {
    report(error);
    return kExitFailure;
  }
  if (!o.history_columns) {
    return ListHistory(o.history_path, QueryOf(o), DefaultFormat(o, values.get()), stdout, report);
  }
  const std::vector<ValueColumn> value_columns = ValueColumns(values.get());
  std::vector<CsvColumn> columns;
  if (!SelectCsvColumns(*o.history_columns, value_columns, columns, error)) {
    report(error);
    return kExitUsage;
  }
  ListingFormat format;
  format.header = CsvColumnsHeader(columns, value_columns);
  format.line = [&](const StoredRecord& record) {
    return CsvColumnsLine(columns, record, ValueFields(values.get(), record));
  };
  return ListHistory(o.history_path, QueryOf(o), format, stdout, report);
}
