/*
 * Lists stored records as text lines and builds the CSV columns a user picks. SelectCsvColumns
 * turns names into column descriptions, which CsvColumnsHeader and CsvColumnsLine then follow in
 * the same order, so header and rows line up. ListHistory opens the store for reading, writes the
 * header and one line per record through the caller's format, and folds every problem met on the
 * way into the exit status. The value list given for selection must be the one used for the header
 * and the row fields, because a value column is only an index into it.
 */
#include "history_listing.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <ctime>

#include "commands.h"
#include "log.h"
#include "record_format.h"

namespace {

using Kind = CsvColumn::Kind;

struct FixedColumn {
  const char* name;
  Kind kind;
};
// CsvColumnsHeader finds a name here by kind, so a kind must have one row; two would print two
// names in one column. kValue has none, as its name comes from the map.
constexpr FixedColumn kFixedColumns[] = {
    {"id", Kind::kId},          {"time", Kind::kTime},          {"device", Kind::kDevice},
    {"data_id", Kind::kDataId}, {"record_id", Kind::kRecordId}, {"hex", Kind::kHex},
};

// A name in quotes, escaped as log lines are and its own quotes too, so it reads unbroken.
std::string Quoted(const std::string& name) {
  std::string quoted = "\"";
  for (const char c : EscapeText(name)) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// "\"a\", \"b\"".
std::string Names(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + Quoted(name);
  return text;
}

// False has two causes: the names could not be read, with the store's error, or the device is not
// among them, with an error made here.
bool KnowsDevice(HistoryStore& history, const std::string& device, std::string& error) {
  std::vector<std::string> names;
  if (!history.DeviceNames(names, error)) return false;
  if (std::find(names.begin(), names.end(), device) != names.end()) return true;
  error = "history " + history.Path() + ": no device " + Quoted(device) + " in it; " +
          (names.empty() ? std::string("it knows no device names (its records were stored by an"
                                       " older host)")
                         : "it knows " + Names(names));
  return false;
}

}  // namespace

bool SelectCsvColumns(const std::vector<std::string>& wanted,
                      const std::vector<ValueColumn>& values, std::vector<CsvColumn>& columns,
                      std::string& error) {
  // Cleared first, but on failure it keeps the columns accepted before the bad name, so callers
  // use it only after true.
  columns.clear();
  const auto there_is = [&] {
    std::string text;
    for (const FixedColumn& f : kFixedColumns)
      text += (text.empty() ? "" : ", ") + std::string(f.name);
    for (const ValueColumn& v : values) text += ", " + EscapeText(v.name);
    return text;
  };
  std::vector<std::string> seen;
  for (const std::string& name : wanted) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      error = "--columns names '" + EscapeText(name) + "' twice";
      return false;
    }
    seen.push_back(name);
    CsvColumn column;
    // Fixed columns are tried before values: a map value named "time" is hidden by the record's
    // own time.
    const auto fixed = std::find_if(std::begin(kFixedColumns), std::end(kFixedColumns),
                                    [&](const FixedColumn& f) { return name == f.name; });
    const auto value = std::find_if(values.begin(), values.end(),
                                    [&](const ValueColumn& v) { return name == v.name; });
    if (fixed != std::end(kFixedColumns)) {
      column.kind = fixed->kind;
    } else if (value != values.end()) {
      column.kind = Kind::kValue;
      // The position in `values`, later used to index both the header's values and the row's
      // fields.
      column.value = static_cast<std::size_t>(value - values.begin());
    } else {
      error = "--columns: no column '" + EscapeText(name) + "'; there are " + there_is() +
              (values.empty() ? " (a --map adds its values)" : "");
      return false;
    }
    columns.push_back(column);
  }
  return true;
}

std::string CsvColumnsHeader(const std::vector<CsvColumn>& columns,
                             const std::vector<ValueColumn>& values) {
  std::string header;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) header += ',';
    const CsvColumn& c = columns[i];
    if (c.kind != Kind::kValue) {
      for (const FixedColumn& f : kFixedColumns) {
        if (f.kind == c.kind) header += f.name;
      }
      continue;
    }
    const ValueColumn& v = values[c.value];
    // The unit is joined before quoting, so a comma in either part stays inside one CSV field. A
    // value "flow" with unit "l/s" gives flow [l/s].
    header += CsvField(v.unit.empty() ? v.name : v.name + " [" + v.unit + "]");
  }
  return header;
}

std::string CsvColumnsLine(const std::vector<CsvColumn>& columns, const StoredRecord& record,
                           const std::vector<std::string>& value_fields) {
  std::string line;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) line += ',';
    const CsvColumn& c = columns[i];
    switch (c.kind) {
      case Kind::kId:
        line += std::to_string(record.id);
        break;
      case Kind::kTime:
        line += CsvField(record.time);
        break;
      case Kind::kDevice:
        line += CsvField(record.device);
        break;
      case Kind::kDataId:
        line += std::to_string(record.data_id);
        break;
      case Kind::kRecordId:
        line += std::to_string(record.record_id);
        break;
      case Kind::kHex:
        line += HexLower(record.bytes.data(), record.bytes.size());
        break;
      case Kind::kValue:
        // With fewer fields than the index needs, nothing is added; the comma is already written,
        // so the row keeps its number of columns.
        if (c.value < value_fields.size()) line += value_fields[c.value];
        break;
    }
  }
  return line;
}

int ListHistory(const std::string& path, std::optional<std::uint32_t> data_id,
                const ListingFormat& format, std::FILE* out,
                const std::function<void(const std::string&)>& report) {
  RecordQuery query;
  query.data_id = data_id;
  return ListHistory(path, query, format, out, report);
}

int ListHistory(const std::string& path, const RecordQuery& query, const ListingFormat& format,
                std::FILE* out, const std::function<void(const std::string&)>& report) {
  std::string error;
  auto history = HistoryStore::OpenForReading(path, error);
  if (!history) {
    report(error);
    return kExitFailure;
  }
  // Checked before the header goes out, so a mistyped device name leaves the output empty.
  if (query.device && !KnowsDevice(*history, *query.device, error)) {
    report(error);
    return kExitFailure;
  }
  // Damage does not end the listing; it is remembered and makes the final status a failure.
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
      query,
      [&](const StoredRecord& record) {
        // A failed write returns false to end the walk, and `written` keeps the cause apart from a
        // read error.
        written = std::fprintf(out, "%s\n", format.line(record).c_str()) >= 0;
        return written;
      },
      [&](std::int64_t, const std::string& why) {
        ++skipped;
        report(why + "; skipped");
        return true;
      },
      error);
  // Output is buffered, so a full disk may show only at this flush; success is judged after it.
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
  // Usable rows have been printed by now, yet one skipped part is enough for a script to see an
  // incomplete listing.
  return damaged || skipped > 0 ? kExitFailure : kExitOk;
}
