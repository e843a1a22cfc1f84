// qrxhost history: the stored records as JSON lines or CSV, oldest first; with a
// register map, each record's values too (a "values" object, or a column per name).

#include <cstdio>
#include <memory>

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

// A record the map does not apply to (another identifier or size) keeps its hex and
// gets no values.
std::string Line(const HostOptions& o, regmap::RecordValues* values, const StoredRecord& record) {
  const bool decoded = values != nullptr &&
                       values->Decode(record.record_id, record.bytes.data(), record.bytes.size());
  if (!o.csv) return RecordJsonLine(record, decoded ? values->Json() : std::string());
  std::string line = RecordCsvLine(record);
  if (values != nullptr) line += "," + values->CsvFields(decoded);
  return line;
}

}  // namespace

int RunHistory(const HostOptions& o, const Reporter& report) {
  std::string error;
  const std::unique_ptr<regmap::RecordValues> values = LoadValues(o, error);
  if (!o.map_path.empty() && !values) {
    report(error);
    return kExitFailure;
  }
  ListingFormat format;
  if (o.csv)
    format.header = RecordCsvHeader() + (values ? "," + values->CsvHeader() : std::string());
  format.line = [&](const StoredRecord& record) { return Line(o, values.get(), record); };
  return ListHistory(o.history_path, o.history_data_id, format, stdout, report);
}
