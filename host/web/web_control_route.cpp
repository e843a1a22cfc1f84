// A control from the web console: POST /api/devices/NAME/control, {"name": ..., "value": ...}.
//
// The server only reads the body and answers; what the name means, whether the site
// allows it, the line it goes to and the audit are the app's (WebSources::control). The
// connection waits, suspended, for the device's outcome.
#include <json/json.h>

#include "control_request.h"
#include "web_json.h"
#include "web_server_impl.h"

namespace {

// {"name": "setpoint", "value": 21.5} and nothing else; false and `why` otherwise.
bool ReadControlBody(const std::string& body, WebControlRequest& out, std::string& why) {
  Json::Value v;
  std::string errors;
  if (!ParseStrictJson(body, v, errors) || !v.isObject()) {
    why = "the body is not a JSON object {\"name\": ..., \"value\": ...}";
    return false;
  }
  for (const std::string& member : v.getMemberNames()) {
    if (member != "name" && member != "value") {
      why = "unknown member " + JsonString(member) + " (a control has \"name\" and \"value\")";
      return false;
    }
  }
  return ReadNamedControl(v["name"], v["value"], out.name, out.value, why);
}

// The console's word for an outcome: the loop's, but for a device that did not answer.
std::string OutcomeWord(const std::string& outcome) {
  return outcome == "not answered" ? "no answer" : outcome;
}

WebAnswer ControlAnswer(const WebControlEnd& end) {
  WebAnswer answer;
  answer.status = end.status;
  if (end.status != 200) {
    answer.body = ErrorJson(end.error);
    return answer;
  }
  answer.body = "{\"outcome\":" + JsonString(OutcomeWord(end.outcome)) +
                ",\"result\":" + std::to_string(end.result) +
                ",\"byte\":" + std::to_string(end.byte) + ",\"text\":" + JsonString(end.text) + "}";
  return answer;
}

}  // namespace

MHD_Result WebServer::Impl::PostControl(MHD_Connection* c, RequestState& state, std::size_t device,
                                        const AuthDecision& who) {
  if (!sources.control) return SendError(c, 403, "this host takes no controls from the console");
  WebControlRequest request;
  std::string why;
  if (!ReadControlBody(state.body, request, why)) return SendError(c, 400, why);
  request.device = device;
  request.user = who.user;
  request.address = PeerAddress(c);
  request.text = state.body;
  return Defer(c, state, [this, request](AnswerDone done) {
    sources.control(request, [done](const WebControlEnd& end) { done(ControlAnswer(end)); });
  });
}
