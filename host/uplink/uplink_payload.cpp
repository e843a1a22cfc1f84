/*
 * Turns records, device status and control results into compact JSON, builds the topics of the
 * uplink, and checks remote control requests before they reach a device. AcceptRemoteRequest() is
 * the gate: the raw bytes first, then a strict parse, the id, and last the members and the
 * allow-list, by name or by code. It stops at the first failure with a reason in words, and an id
 * read by then stays in the request, so that ControlResultPayload() can give it back. The
 * functions keep nothing from one call to the next.
 */
#include "uplink_payload.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

#include "log.h"
#include "mqtt_config.h"
#include "record_format.h"
#include "register_map.h"

namespace {

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// Running past the end counts as "not digits", so a caller need not check the length first.
bool Digits(const std::string& s, std::size_t at, std::size_t n) {
  for (std::size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Checks nothing itself: Digits() must have passed the same range. In "2024-07-15", at 5 and n 2
// read "07" as 0 * 10 + 7 = 7.
int Number(const std::string& s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// "YYYY-MM-DDTHH:MM:SS" with plausible fields.
bool IsLocalDateTime(const std::string& s) {
  if (s.size() < 19 || !Digits(s, 0, 4) || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' ||
      !Digits(s, 8, 2) || (s[10] != 'T' && s[10] != ' ') || !Digits(s, 11, 2) || s[13] != ':' ||
      !Digits(s, 14, 2) || s[16] != ':' || !Digits(s, 17, 2)) {
    return false;
  }
  const int month = Number(s, 5, 2), day = Number(s, 8, 2);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && Number(s, 11, 2) <= 23 &&
         Number(s, 14, 2) <= 59 && Number(s, 17, 2) <= 60;
}

// What may follow the seconds: fractions, then "Z" or "+HH:MM" / "-HH:MM".
bool IsOffsetSuffix(const std::string& s, std::size_t at) {
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (at + 1 == s.size() && (s[at] == 'Z' || s[at] == 'z')) return true;
  // The offset must end the text: ".250+02:00" leaves exactly six characters after its fraction
  // and passes, while ".250" alone has no zone and fails.
  return at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && Digits(s, at + 1, 2) &&
         s[at + 3] == ':' && Digits(s, at + 4, 2);
}

std::string OffsetText(long gmtoff) {
  const char sign = gmtoff < 0 ? '-' : '+';
  // The sign is taken off before dividing: -12600 s becomes 12600, which is 3 h and 210 % 60 = 30
  // min, so the text is "-03:30".
  const long magnitude = gmtoff < 0 ? -gmtoff : gmtoff;
  char text[16];
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, (magnitude / 3600) % 100,
                (magnitude / 60) % 60);
  return text;
}

// What the JSON reader lets through even in its strict mode: comments (a '/' outside a
// string) and control characters written raw inside a string.
bool BreaksStrictJson(const char* begin, const char* end) {
  bool in_string = false, escaped = false;
  for (const char* p = begin; p != end; ++p) {
    if (in_string) {
      // Where char is signed, a byte from 0x80 up is negative and would pass for a control
      // character without the cast. The test stands before the escape handling, so a raw control
      // character after a backslash is caught too.
      if (static_cast<unsigned char>(*p) < 0x20) return true;
      // An escape covers one character: in "a\"/b" the inner quote does not end the string, so the
      // slash after it is still text.
      if (escaped) {
        escaped = false;
      } else if (*p == '\\') {
        escaped = true;
      } else if (*p == '"') {
        in_string = false;
      }
    } else if (*p == '"') {
      in_string = true;
    } else if (*p == '/') {
      return true;
    }
  }
  return false;
}

std::unique_ptr<Json::CharReader> StrictReader() {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Set after strictMode(), which fills in settings of its own. Nesting beyond this limit makes
  // the reader throw, which is why AcceptRemoteRequest() parses inside a try.
  builder["stackLimit"] = 8;
  builder["skipBom"] = false;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// A number as its text was written: the reader keeps digits without a fraction or an
// exponent as an integer and anything else as a real, so 320.0 and 3.2e2 are not 320.
bool IsWholeNumber(const Json::Value& value) {
  return value.type() == Json::intValue || value.type() == Json::uintValue;
}

// A text from the request that is shown back (ids, signals): characters, not bytes, and
// whole characters only (an escaped lone surrogate decodes to bytes that are not UTF-8).
bool IsTextOfUpTo(const Json::Value& value, std::size_t characters) {
  if (!value.isString()) return false;
  const std::string text = value.asString();
  return !text.empty() && IsUtf8(text) && CountCharacters(text) <= characters &&
         text.find('\0') == std::string::npos;
}

bool ReadId(const Json::Value& id, std::string& id_json, std::string& reason) {
  if (id.isString()) {
    if (!IsTextOfUpTo(id, 128)) {
      reason = "\"id\" must be a text of 1 to 128 characters or a whole number";
      return false;
    }
  } else if (!IsWholeNumber(id)) {
    reason = id.isNull() ? "\"id\" is missing"
                         : "\"id\" must be a text of 1 to 128 characters or a whole number";
    return false;
  }
  // Written back as JSON so that the type survives: 7 stays 7, and "7" keeps its quotes.
  id_json = Compact(id);
  return true;
}

// Unknown members are refused, not ignored, so a misspelt "SetValeu" comes back to the sender as
// an error instead of passing as a request without a value.
bool OnlyMembers(const Json::Value& object, std::initializer_list<const char*> known,
                 const std::string& where, std::string& reason) {
  for (const std::string& name : object.getMemberNames()) {
    bool found = false;
    for (const char* k : known) found = found || name == k;
    if (!found) {
      reason = where + " has an unknown member \"" + EscapeText(name) + "\"";
      return false;
    }
  }
  return true;
}

// The request object the device receives: only members it understands, checked.
bool ReadRequestObject(const Json::Value& request, Json::Value& out, std::string& reason) {
  if (!request.isObject()) {
    reason = request.isNull() ? "\"request\" is missing" : "\"request\" must be an object";
    return false;
  }
  if (!OnlyMembers(request, {"signal_id", "SetValue"}, "\"request\"", reason)) return false;
  const Json::Value& signal = request["signal_id"];
  if (!IsTextOfUpTo(signal, 64)) {
    reason = "\"request\" needs \"signal_id\" as a text of 1 to 64 characters";
    return false;
  }
  if (!CheckControlRequest(request, reason)) return false;  // the rule of every path
  // Built afresh, so the device gets only members checked here. A null "SetValue" is left out like
  // a missing one.
  out = Json::Value(Json::objectValue);
  out["signal_id"] = signal.asString();
  const Json::Value& value = request["SetValue"];
  if (!value.isNull()) {
    if (!value.isInt()) {  // a remote client writes the number itself, not its text
      reason = "\"SetValue\" must be a whole number from -128 to 255";
      return false;
    }
    out["SetValue"] = value.asInt();
  }
  return true;
}

bool Allowed(const RemoteAllowList& allowed, int code, const std::string& signal,
             std::string& reason) {
  if (allowed.empty()) {
    reason = "remote control is off for this device";
    return false;
  }
  for (const RemoteControlRule& rule : allowed) {
    // Rules with names are left to NameAllowed(). Among the others, the first rule with this code
    // gives the answer, yes or no.
    if (!rule.names.empty() || rule.code != code) continue;
    for (const std::string& s : rule.signal_ids) {
      if (s == signal) return true;
    }
    reason = "signal " + EscapeText(signal) + " is not allowed with code " + std::to_string(code);
    return false;
  }
  reason = "code " + std::to_string(code) + " is not allowed for this device";
  return false;
}

// {"id", "name", "value"}: a writable entry's name and a value in its units.
bool ReadNamedRequest(const Json::Value& message, const RemoteAllowList& allowed,
                      RemoteRequest& request, std::string& reason) {
  if (!OnlyMembers(message, {"id", "name", "value"}, "the message", reason)) return false;
  std::string name;
  double value = 0;
  if (!ReadNamedControl(message["name"], message["value"], name, value, reason)) return false;
  if (!NameAllowed(allowed, name, reason)) return false;
  char text[32];
  request.name = name;
  // What FormatValue() returns bounds the text taken from the buffer, so no terminating zero is
  // relied on.
  request.value_text.assign(text, regmap::FormatValue(value, false, text));
  return true;
}

}  // namespace

bool NameAllowed(const RemoteAllowList& allowed, const std::string& name, std::string& reason) {
  if (allowed.empty()) {
    reason = "remote control is off for this device";
    return false;
  }
  for (const RemoteControlRule& rule : allowed) {
    for (const std::string& n : rule.names) {
      if (n == name) return true;
    }
  }
  reason = "name " + EscapeText(name) + " is not allowed for this device";
  return false;
}

namespace topics {
std::string HostStatus(const std::string& prefix) { return prefix + "/status"; }
std::string Record(const std::string& prefix, const std::string& device) {
  return prefix + "/" + device + "/record";
}
std::string DeviceStatus(const std::string& prefix, const std::string& device) {
  return prefix + "/" + device + "/status";
}
std::string ControlRequest(const std::string& prefix, const std::string& device) {
  return prefix + "/" + device + "/control/request";
}
std::string ControlResult(const std::string& prefix, const std::string& device) {
  return prefix + "/" + device + "/control/result";
}
std::string ControlRequests(const std::string& prefix) { return prefix + "/+/control/request"; }

std::optional<std::string> DeviceOfControlRequest(const std::string& prefix,
                                                  const std::string& topic) {
  static const std::string kTail = "/control/request";
  // Leaves room for at least one character of device name and keeps the indexes and subtractions
  // below in range. With prefix "site/a" (6) and a tail of 16, "site/a/pump/control/request" has
  // 27 characters, so the name is the 27 - 6 - 1 - 16 = 4 at position 7: "pump".
  if (topic.size() <= prefix.size() + 1 + kTail.size()) return std::nullopt;
  if (topic.compare(0, prefix.size(), prefix) != 0 || topic[prefix.size()] != '/') {
    return std::nullopt;
  }
  if (topic.compare(topic.size() - kTail.size(), kTail.size(), kTail) != 0) return std::nullopt;
  std::string device =
      topic.substr(prefix.size() + 1, topic.size() - prefix.size() - 1 - kTail.size());
  if (!IsTopicLevel(device)) return std::nullopt;
  return device;
}
}  // namespace topics

std::string RecordPayload(const UplinkRecord& r) {
  Json::Value v(Json::objectValue);
  v["data_id"] = Json::UInt(r.data_id);
  v["hex"] = HexLower(r.bytes.data(), r.bytes.size());
  v["history_id"] = r.history_id;
  v["record_id"] = Json::Int64(r.row);
  v["replayed"] = r.replayed;
  v["time"] = r.time;
  std::string text = Compact(v);
  // values_json is JSON already and goes in unparsed, just before the closing brace: {"time":"x"}
  // becomes {"time":"x","values":{...}}. The leading comma is right because the object always has
  // members by now, and the caller answers for the text being valid.
  if (!r.values_json.empty()) text.insert(text.size() - 1, ",\"values\":" + r.values_json);
  return text;
}

std::string DeviceStatusPayload(const DeviceStatus& s) {
  Json::Value v(Json::objectValue);
  v["answering"] = s.answering;
  v["rounds_completed"] = Json::UInt64(s.rounds_completed);
  v["rounds_abandoned"] = Json::UInt64(s.rounds_abandoned);
  // Null instead of an empty text, so the member is there even when no round has completed.
  v["last_completed"] = s.last_completed.empty() ? Json::Value() : Json::Value(s.last_completed);
  v["unforwarded_deleted"] = Json::UInt64(s.unforwarded_deleted);
  return Compact(v);
}

std::string Rfc3339FromStored(const std::string& stored) {
  if (!IsLocalDateTime(stored)) return {};
  std::string text = stored;
  text[10] = 'T';
  // A text longer than the seconds must bring its own zone and is kept as it is; with a fraction
  // but no zone the result is empty, as for any text that does not fit.
  if (text.size() > 19) return IsOffsetSuffix(text, 19) ? text : std::string();
  std::tm local{};
  local.tm_year = Number(text, 0, 4) - 1900;
  local.tm_mon = Number(text, 5, 2) - 1;
  local.tm_mday = Number(text, 8, 2);
  local.tm_hour = Number(text, 11, 2);
  local.tm_min = Number(text, 14, 2);
  local.tm_sec = Number(text, 17, 2);
  // Lets mktime() find out whether summer time held at that moment. It also fills tm_gmtoff: in a
  // zone 7200 s ahead of UTC, "2024-07-15 08:30:00" becomes "2024-07-15T08:30:00+02:00".
  local.tm_isdst = -1;
  const std::time_t when = std::mktime(&local);
  if (when == static_cast<std::time_t>(-1)) return {};
  return text + OffsetText(local.tm_gmtoff);
}

bool AcceptRemoteRequest(const char* payload, std::size_t len, const RemoteAllowList& allowed,
                         RemoteRequest& request, std::string& reason) {
  request = RemoteRequest{};
  // A refusal before the id is read still leaves valid JSON here for the result message.
  request.id_json = "null";
  if (len > kMaxControlMessage) {
    reason = "the message is longer than " + std::to_string(kMaxControlMessage) + " bytes";
    return false;
  }
  if (payload == nullptr && len > 0) {
    reason = "the message has no bytes";
    return false;
  }
  static const char kEmpty[] = "";
  const char* begin = payload == nullptr ? kEmpty : payload;
  const std::string_view text(begin, len);
  if (text.substr(0, 3) == "\xef\xbb\xbf") {
    reason = "the message starts with a byte-order mark";
    return false;
  }
  if (!IsUtf8(text)) {
    reason = "the message is not valid UTF-8";
    return false;
  }
  Json::Value message;
  std::string errors;
  bool parsed = false;
  try {
    parsed = !BreaksStrictJson(begin, begin + len) &&
             StrictReader()->parse(begin, begin + len, &message, &errors);
  } catch (const Json::Exception&) {
    parsed = false;
  }
  if (!parsed) {
    reason = "the message is not valid JSON";
    return false;
  }
  if (!message.isObject()) {
    reason = "the message must be a JSON object";
    return false;
  }
  std::string id_json;
  if (!ReadId(message["id"], id_json, reason)) return false;
  request.id_json = id_json;
  // Either member picks the form by name, and the two forms cannot be mixed:
  // {"id":1,"name":"x","code":3} goes to ReadNamedRequest(), which refuses "code" as an unknown
  // member.
  if (message.isMember("name") || message.isMember("value")) {
    return ReadNamedRequest(message, allowed, request, reason);
  }
  if (!OnlyMembers(message, {"id", "code", "request"}, "the message", reason)) return false;
  const Json::Value& code = message["code"];
  int code_value = 0;
  if (code.isNull()) {
    reason = "\"code\" is missing";
    return false;
  }
  if (!ReadControlCode(code, code_value, reason)) {
    reason = "\"code\" must be a whole number, written without a fraction";
    return false;
  }
  Json::Value device_request;
  if (!ReadRequestObject(message["request"], device_request, reason)) return false;
  if (!Allowed(allowed, code_value, device_request["signal_id"].asString(), reason)) {
    return false;
  }
  // Filled in only once all checks have passed, so a refused request carries its id but no code or
  // body.
  request.code = code_value;
  request.request_json = Compact(device_request);
  return true;
}

std::string ControlResultPayload(const std::string& id_json, int result, const std::string& time,
                                 const std::string& reason) {
  Json::Value id;
  // Not the strict reader: strict mode accepts only an object or array at the top, and an id is a
  // bare text or number. Text that cannot be parsed gives a null id, so a result still goes out.
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(id_json.data(), id_json.data() + id_json.size(), &id, &errors)) {
    id = Json::Value();
  }
  Json::Value v(Json::objectValue);
  v["id"] = id;
  v["result"] = result;
  v["time"] = time;
  if (!reason.empty()) v["reason"] = reason;
  return Compact(v);
}
