#include "record_format.h"

#include <charconv>
#include <limits>
#include <stdexcept>

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned kReplacement = 0xFFFD;

void AppendUnitEscape(std::string& out, unsigned unit) {
  const char escape[] = {'\\',
                         'u',
                         kHexDigits[(unit >> 12) & 0xF],
                         kHexDigits[(unit >> 8) & 0xF],
                         kHexDigits[(unit >> 4) & 0xF],
                         kHexDigits[unit & 0xF]};
  out.append(escape, sizeof escape);
}

// The code point of the UTF-8 sequence at text[i], moving i past it. A lead byte (0x80 to
// 0xDF taken as one of two bytes, up to 0xEF of three, up to 0xF7 of four) takes its
// continuation bytes whatever they are; a sequence cut short by the end takes one byte.
// U+FFFD for a cut-short, overlong or surrogate sequence and a byte from 0xF8 up.
unsigned DecodeUtf8(const unsigned char* text, std::size_t size, std::size_t& i) {
  const unsigned lead = text[i];
  const std::size_t length = lead <= 0xDF ? 2 : lead <= 0xEF ? 3 : lead <= 0xF7 ? 4 : 0;
  if (length == 0 || size - i < length) {
    ++i;
    return kReplacement;
  }
  const auto more = [&](std::size_t k) { return text[i + k] & 0x3Fu; };
  unsigned code = 0, least = 0;
  if (length == 2) {
    code = ((lead & 0x1Fu) << 6) | more(1);
    least = 0x80;
  } else if (length == 3) {
    code = ((lead & 0x0Fu) << 12) | (more(1) << 6) | more(2);
    least = 0x800;
  } else {
    code = ((lead & 0x07u) << 18) | (more(1) << 12) | (more(2) << 6) | more(3);
    least = 0x10000;
  }
  i += length;
  if (code < least || (code >= 0xD800 && code <= 0xDFFF)) return kReplacement;
  return code;
}

// A code point beyond the first plane as a surrogate pair; the pair's ten bits each are
// taken whatever the code point (the library writes U+110000 and beyond so too).
void AppendCodePoint(std::string& out, unsigned code) {
  if (code < 0x10000) {
    AppendUnitEscape(out, code);
    return;
  }
  const unsigned above = code - 0x10000;
  AppendUnitEscape(out, 0xD800 + ((above >> 10) & 0x3FF));
  AppendUnitEscape(out, 0xDC00 + (above & 0x3FF));
}

// The escape of an ASCII byte that needs one, or nullptr.
const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

template <typename Integer>
void AppendDecimal(std::string& out, Integer value) {
  char digits[std::numeric_limits<Integer>::digits10 + 3];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void AppendHexLower(std::string& out, const unsigned char* bytes, std::size_t len) {
  if (bytes == nullptr || len == 0) return;
  if (len > (out.max_size() - out.size()) / 2) throw std::length_error("hex text too long");
  const std::size_t at = out.size();
  out.resize(at + 2 * len);
  char* hex = &out[at];
  for (std::size_t i = 0; i < len; ++i) {
    hex[2 * i] = kHexDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  out += '"';
  std::size_t i = 0;
  while (i < size) {
    std::size_t plain = i;
    while (plain < size && IsPlain(bytes[plain])) ++plain;
    out.append(text.data() + i, plain - i);
    i = plain;
    if (i == size) break;
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      AppendCodePoint(out, DecodeUtf8(bytes, size, i));
      continue;
    }
    if (const char* escape = ShortEscape(c)) {
      out += escape;
    } else {
      AppendUnitEscape(out, c);
    }
    ++i;
  }
  out += '"';
}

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
  std::string hex;
  AppendHexLower(hex, bytes, len);
  return hex;
}

// Members in the order of their names, as the records file has always had them (the JSON
// library sorted them), "values" last.
void AppendRecordJsonLine(std::string& out, const RecordLineFields& fields) {
  out += '{';
  if (fields.cached) out += "\"cached\":true,";
  out += "\"data_id\":";
  AppendDecimal(out, fields.data_id);
  if (!fields.device.empty()) {
    out += ",\"device\":";
    AppendJsonString(out, fields.device);
  }
  out += ",\"hex\":\"";
  AppendHexLower(out, fields.bytes, fields.size);
  out += '"';
  if (!fields.not_stored.empty()) {
    out += ",\"not_stored\":";
    AppendJsonString(out, fields.not_stored);
  }
  out += ",\"record_id\":";
  AppendDecimal(out, fields.record_id);
  if (!fields.not_stored.empty()) out += ",\"stored\":false";
  out += ",\"time\":";
  AppendJsonString(out, fields.time);
  if (!fields.values_json.empty()) {
    out += ",\"values\":";
    out.append(fields.values_json.data(), fields.values_json.size());
  }
  out += '}';
}

std::string RecordJsonLine(const StoredRecord& record, const std::string& values_json) {
  RecordLineMarks marks;
  marks.values_json = values_json;
  return RecordJsonLine(record, marks);
}

std::string RecordJsonLine(const StoredRecord& record, const RecordLineMarks& marks) {
  RecordLineFields fields;
  fields.time = record.time;
  fields.data_id = record.data_id;
  fields.record_id = record.record_id;
  fields.bytes = record.bytes.data();
  fields.size = record.bytes.size();
  fields.device = record.device;
  fields.cached = marks.cached;
  fields.not_stored = marks.not_stored;
  fields.values_json = marks.values_json;
  std::string line;
  AppendRecordJsonLine(line, fields);
  return line;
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
  std::string line = "{\"control\":";
  AppendDecimal(line, code);
  if (!outcome.empty()) {
    line += ",\"outcome\":";
    AppendJsonString(line, outcome);
  }
  line += ",\"request\":";
  AppendJsonString(line, request);
  line += ",\"result\":";
  AppendDecimal(line, result);
  line += ",\"time\":";
  AppendJsonString(line, time);
  line += '}';
  return line;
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
