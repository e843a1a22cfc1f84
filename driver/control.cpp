// Remote control: a recognised request turns the exchange into a write step and
// sends the poll frame; the device's answer is read back later under any other code.

#include <json/reader.h>
#include <json/value.h>

#include <cstring>

#include "control_table.h"
#include "leading_int.h"
#include "mirvane_tq8031.h"

namespace {

// A member that has a text form: present and neither an array nor an object.
bool IsPresentScalar(const Json::Value& value) {
  return !value.isNull() && !value.isArray() && !value.isObject();
}

// Parses exactly `in_len` bytes at `in`, comments allowed. A text that cannot be
// a request (negative length, missing bytes) or that the reader rejects or gives
// up on (nesting beyond its limit) is refused.
bool ParseRequest(const void* in, int in_len, Json::Value& request) {
  if (in_len < 0 || (in == nullptr && in_len > 0)) return false;
  static const char kEmpty[] = "";
  const char* begin = in == nullptr ? kEmpty : static_cast<const char*>(in);
  Json::Reader reader;
  try {
    return reader.parse(begin, begin + in_len, request, true);
  } catch (const Json::Exception&) {
    return false;
  }
}

const tq8031::Control* FindSignal(int code, const Json::Value& request) {
  if (!request.isObject()) return nullptr;
  const Json::Value& id = request["signal_id"];
  if (!IsPresentScalar(id)) return nullptr;
  const std::string text = id.asString();
  if (text.empty()) return nullptr;
  for (const tq8031::Control& signal : tq8031::kControls) {
    if (signal.code == code && text == signal.signal_id) return &signal;
  }
  return nullptr;
}

// True when the text reads as a number: after blanks and a sign comes a digit.
bool HasLeadingDigit(const std::string& text) {
  bool negative = false;
  const std::string::size_type first = qrx::detail::SkipToDigits(text, negative);
  return first < text.size() && qrx::detail::IsDigit(text[first]);
}

void StoreResultWord(void* out, int value) { std::memcpy(out, &value, sizeof(value)); }

bool HasRoomForWord(const void* out, int out_len) {
  return out != nullptr && out_len >= static_cast<int>(sizeof(int));
}

}  // namespace

int Mirvane_tq8031::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                                    int& ret_len) {
  if (code != kSetValueControl && code != kSwitchControl) {
    return ReadBackResult(out, out_len, ret_len);
  }
  step_ = code;
  control_result_ = -1;
  write_answer_judged_ = false;
  OpenPort();
  Json::Value parsed;
  if (!ParseRequest(in, in_len, parsed)) return -1;
  const Json::Value& request = parsed;  // read-only lookups never add members
  const tq8031::Control* signal = FindSignal(code, request);
  if (signal == nullptr) return 0;
  if (signal->takes_value) {
    const Json::Value& value = request["SetValue"];
    if (!IsPresentScalar(value)) return 0;
    const std::string text = value.asString();
    // A text without any digit ("", "abc", true) is no value anybody meant as 0, and
    // writing 0 would move the equipment: it is refused like a text that does not parse.
    if (!HasLeadingDigit(text)) return -1;
    write_value_ = static_cast<std::int8_t>(qrx::LeadingIntLowByte(text));
  }
  step_ = signal->write_step;
  phase_ = false;
  QRXSPDevice::SendData(poll_frame_, sizeof(poll_frame_));
  if (HasRoomForWord(out, out_len)) {
    StoreResultWord(out, 1);
    ret_len = sizeof(int);
  }
  return 0;
}

int Mirvane_tq8031::ReadBackResult(void* out, int out_len, int& ret_len) const {
  if (HasRoomForWord(out, out_len)) {
    StoreResultWord(out, control_result_);
    ret_len = sizeof(int);
  } else {
    ret_len = 0;
  }
  return 0;
}
