/*
 * Decides whether a control request, its code or its name and value may go further, and gives the
 * reason when it may not. Request text goes through the strict parser first and then the same
 * object check that already parsed requests enter directly. Outside the parser, numbers are judged
 * by how they were written as well as by value, so 7 passes as a code and 7.0 does not.
 */
#include "control_request.h"

#include <json/reader.h>

#include <cmath>
#include <memory>

#include "numbers.h"

namespace {

// The bounds span a byte read as signed (-128 to 127) or as unsigned (0 to 255).
constexpr long long kMinSetValue = -128;
constexpr long long kMaxSetValue = 255;
constexpr std::size_t kMaxNameBytes = 64;  // a register map entry's name at most

// jsoncpp keeps a number written without '.', 'e' or 'E' as an integer; 7.0 and 7e0 are
// reals even where their value is whole.
bool IsWrittenWhole(const Json::Value& v) {
  return v.type() == Json::intValue || v.type() == Json::uintValue;
}

bool ReadSetValue(const Json::Value& v, std::string& reason) {
  long long value = 0;
  // isInt64 comes before asInt64, which throws for an unsigned number too large for it.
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
  // isInt alone would take 7.0, as jsoncpp counts a whole real as an int.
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
  // A member given as null still counts as given, so it is refused, unlike an absent one.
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
  Json::Value request;
  std::string why;
  if (!ParseStrictJson(text, request, why)) {
    reason = "the request is not valid JSON: " + why;
    return false;
  }
  return CheckControlRequest(request, reason);
}

bool ParseStrictJson(const std::string& text, Json::Value& value, std::string& why) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Set after strictMode, which puts in a stack limit of its own. Deeper nesting makes the parser
  // throw, hence the catch.
  builder["stackLimit"] = 64;
  try {
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &value, &why);
  } catch (const Json::Exception& e) {
    why = e.what();
    return false;
  }
}

bool ReadNamedControl(const Json::Value& name, const Json::Value& value, std::string& name_text,
                      double& number, std::string& reason) {
  if (!name.isString() || name.asString().empty() || name.asString().size() > kMaxNameBytes) {
    reason = "\"name\" must be a text of 1 to " + std::to_string(kMaxNameBytes) + " bytes";
    return false;
  }
  if (!value.isNumeric() || value.isBool() || !std::isfinite(value.asDouble())) {
    reason = "\"value\" must be a number";
    return false;
  }
  // Both outputs are written only once both checks have passed.
  name_text = name.asString();
  number = value.asDouble();
  return true;
}
