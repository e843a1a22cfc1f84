// The one place that formats what the host writes about records: the live record lines
// and the history export share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "history.h"

/// The bytes as lower-case hexadecimal, two digits each, no separators.
std::string HexLower(const unsigned char* bytes, size_t len);

/// One compact JSON object without a line end: data_id, device (when the name is known),
/// hex, record_id and time, and "values" when `values_json` (a JSON object's text) is not
/// empty.
std::string RecordJsonLine(const StoredRecord& record, const std::string& values_json = "");

/// `object` (a compact JSON object's text) with the member "values": `values_json` added
/// last; `object` as it is when `values_json` is empty. For every output that carries a
/// record's decoded values (see regmap::RecordValues::Json).
std::string WithValues(std::string object, const std::string& values_json);

/// What a live records line says about a record beyond its contents.
struct RecordLineMarks {
  bool cached = false;      ///< `"cached": true`: the cache handed back at start, not a reading
  std::string not_stored;   ///< not empty: `"stored": false` and this as `"not_stored"`, why
  std::string values_json;  ///< "values", as above
};
/// RecordJsonLine with the marks added.
std::string RecordJsonLine(const StoredRecord& record, const RecordLineMarks& marks);

/// A records line's members, by reference: a line is built from them without copying.
struct RecordLineFields {
  std::string_view time;
  std::uint32_t data_id = 0;
  int record_id = 0;
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  std::string_view device;  ///< empty: no "device"
  bool cached = false;
  std::string_view not_stored;   ///< see RecordLineMarks
  std::string_view values_json;  ///< see RecordLineMarks
};
/// Appends the line RecordJsonLine gives for these members to `out`.
void AppendRecordJsonLine(std::string& out, const RecordLineFields& fields);

/// Appends `text` as a JSON string, quoted, written as the JSON library writes it: every
/// character beyond ASCII as \u escapes of UTF-16, and what is not UTF-8 decoded as that
/// library decodes it (mostly U+FFFD), so that lines keep the bytes they always had.
void AppendJsonString(std::string& out, std::string_view text);

/// One compact JSON object without a line end: control (the code), request, result and time,
/// and the outcome in a word when one is given ("acknowledged", "unknown", ...).
std::string ControlJsonLine(int code, const std::string& request, int result,
                            const std::string& time, const std::string& outcome = {});

/// `text` as one CSV field: quoted, its quotes doubled, when it holds a comma, a quote or
/// a line break (RFC 4180).
std::string CsvField(const std::string& text);

/// The CSV header "id,time,data_id,record_id,hex" without a line end.
std::string RecordCsvHeader();

/// One CSV row matching RecordCsvHeader(), quoted as RFC 4180 requires, without a line end.
std::string RecordCsvLine(const StoredRecord& record);

/// Local time in RFC 3339 with its offset from UTC, "YYYY-MM-DDTHH:MM:SS+hh:mm";
/// empty when the time cannot be converted.
std::string LocalTimeText(std::time_t when);
