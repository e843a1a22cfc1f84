#include "record_format.h"

#include <json/value.h>
#include <json/writer.h>

namespace {

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string HexLower(const unsigned char* bytes, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  if (bytes == nullptr) return hex;
  if (len <= hex.max_size() / 2) hex.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

std::string RecordJsonLine(const StoredRecord& record, const std::string& values_json) {
  RecordLineMarks marks;
  marks.values_json = values_json;
  return RecordJsonLine(record, marks);
}

std::string RecordJsonLine(const StoredRecord& record, const RecordLineMarks& marks) {
  Json::Value line(Json::objectValue);
  if (marks.cached) line["cached"] = true;
  line["data_id"] = Json::UInt(record.data_id);
  if (!record.device.empty()) line["device"] = record.device;
  line["hex"] = HexLower(record.bytes.data(), record.bytes.size());
  if (!marks.not_stored.empty()) line["not_stored"] = marks.not_stored;
  line["record_id"] = Json::Int(record.record_id);
  if (!marks.not_stored.empty()) line["stored"] = false;
  line["time"] = record.time;
  return WithValues(CompactJson(line), marks.values_json);
}

// The values are formatted by the register map itself (the digits a scale means), so
// they are joined as text rather than as the JSON library's doubles.
std::string WithValues(std::string object, const std::string& values_json) {
  if (values_json.empty() || object.size() < 2 || object.back() != '}') return object;
  object.pop_back();
  object += object.back() == '{' ? "\"values\":" : ",\"values\":";
  object += values_json;
  object += '}';
  return object;
}

std::string ControlJsonLine(int code, const std::string& request, int result,
                            const std::string& time, const std::string& outcome) {
  Json::Value line(Json::objectValue);
  line["control"] = Json::Int(code);
  line["request"] = request;
  line["result"] = Json::Int(result);
  line["time"] = time;
  if (!outcome.empty()) line["outcome"] = outcome;
  return CompactJson(line);
}

std::string RecordCsvHeader() { return "id,time,data_id,record_id,hex"; }

std::string RecordCsvLine(const StoredRecord& record) {
  return std::to_string(record.id) + ',' + CsvField(record.time) + ',' +
         std::to_string(record.data_id) + ',' + std::to_string(record.record_id) + ',' +
         HexLower(record.bytes.data(), record.bytes.size());
}

// RFC 3339 wants the offset as "+hh:mm"; strftime's %z gives "+hhmm".
std::string LocalTimeText(std::time_t when) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return {};
  char text[64];
  const size_t len = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  if (len < 5) return {};
  std::string stamp(text, len);
  stamp.insert(stamp.size() - 2, 1, ':');
  return stamp;
}
