#include "control_request.h"

#include <json/reader.h>

#include <memory>

#include "numbers.h"

namespace {

constexpr long long kMinSetValue = -128;
constexpr long long kMaxSetValue = 255;

// jsoncpp keeps a number written without '.', 'e' or 'E' as an integer; 7.0 and 7e0 are
// reals even where their value is whole.
bool IsWrittenWhole(const Json::Value& v) {
  return v.type() == Json::intValue || v.type() == Json::uintValue;
}

bool ReadSetValue(const Json::Value& v, std::string& reason) {
  long long value = 0;
  const bool whole = IsWrittenWhole(v) && v.isInt64() && v.asInt64() >= kMinSetValue &&
                     v.asInt64() <= kMaxSetValue;
  if (whole || (v.isString() && ParseInt(v.asString(), kMinSetValue, kMaxSetValue, value))) {
    return true;
  }
  reason = "\"SetValue\" must be a whole number from -128 to 255";
  return false;
}

}  // namespace

bool ReadControlCode(const Json::Value& code, int& value, std::string& reason) {
  if (!IsWrittenWhole(code) || !code.isInt()) {
    reason = "the code must be a whole number from -2147483648 to 2147483647";
    return false;
  }
  value = code.asInt();
  return true;
}

bool CheckControlRequest(const Json::Value& request, std::string& reason) {
  if (!request.isObject()) {
    reason = "the request must be a JSON object";
    return false;
  }
  if (request.isMember("signal_id")) {
    const Json::Value& signal = request["signal_id"];
    if (!signal.isString() || signal.asString().empty()) {
      reason = "\"signal_id\" must be a text that is not empty";
      return false;
    }
  }
  return !request.isMember("SetValue") || ReadSetValue(request["SetValue"], reason);
}

bool CheckControlRequestText(const std::string& text, std::string& reason) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["stackLimit"] = 64;
  Json::Value request;
  std::string why;
  bool parsed = false;
  try {
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    parsed = reader->parse(text.data(), text.data() + text.size(), &request, &why);
  } catch (const Json::Exception& e) {
    why = e.what();
  }
  if (!parsed) {
    reason = "the request is not valid JSON: " + why;
    return false;
  }
  return CheckControlRequest(request, reason);
}
