/*
 * Takes control requests through two entrances, OnMessage and, for Sparkplug commands,
 * OnDeviceCommand, and brings both to the same ends: Refuse, or Queue and later ControlEnded.
 * Queue records a request in waiting_ under its audit key; ControlEnded finds it by that key,
 * frees its place in the device's count, audits the outcome and publishes the answer. Refusals
 * pass through a limiter whose ended minutes come back as summaries. A set dcmd_prefix_ turns the
 * published answers off. Stop ends whatever still waits.
 */
#include "remote_control.h"

#include <algorithm>

#include "log.h"
#include "module_controls.h"
#include "numbers.h"
#include "uplink_payload.h"

namespace {

constexpr std::uint64_t kRefusalsAuditedPerMinute = 10;  // per device, one by one
constexpr const char* kUnknownDevices = "+";             // refusals for names that are none
constexpr int kPendingControlsLimit = 8;                 // remote controls waiting per device
constexpr std::size_t kResultsWaitingLimit = 100;

}  // namespace

RemoteControl::RemoteControl(std::string topic_prefix, MqttClient& client,
                             const std::vector<UplinkDevice>& devices, Reporter report,
                             AuditSink audit)
    : prefix_(std::move(topic_prefix)),
      client_(client),
      report_(std::move(report)),
      audit_(std::move(audit)),
      refusals_(kRefusalsAuditedPerMinute) {
  for (const UplinkDevice& d : devices) {
    targets_.push_back(Target{d.name, d.allowed, 0, d.map, d.controls});
  }
}

bool RemoteControl::ResolveByName(const Target& target, const RemoteRequest& named,
                                  ControlRequest& resolved, std::string& reason) {
  if (!target.map || !target.controls) {
    reason = "requests by name need the device's register map and the module's controls";
    return false;
  }
  std::string error;
  if (!regmap::ResolveNamedControl(*target.map, *target.controls, named.name, named.value_text,
                                   resolved, error)) {
    reason = EscapeText(error);
    return false;
  }
  // A name that resolves is not enough: the request text made from it must pass a check of its
  // own, whose verdict and reason become this method's.
  return CheckControlRequestText(resolved.json, reason);
}

RemoteControl::Target* RemoteControl::Find(const std::string& name) {
  for (Target& t : targets_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

void RemoteControl::OnMessage(const std::string& topic, const char* payload, std::size_t len) {
  // The audit keeps a message whole, up to the bound on a request.
  const std::string text(payload != nullptr ? payload : "",
                         payload != nullptr ? std::min(len, kMaxControlMessage) : 0);
  const auto device_name = topics::DeviceOfControlRequest(prefix_, topic);
  if (!device_name) return;  // only control requests are subscribed to
  Target* target = Find(*device_name);
  RemoteRequest request;
  std::string reason;
  if (target == nullptr) {
    // Called for the id alone: the verdict is ignored, since the request is refused in any case,
    // and whatever id_json holds afterwards goes into the answer.
    AcceptRemoteRequest(payload, len, {}, request, reason);
    return Refuse(topic, *device_name, text, request.id_json, "no device of that name");
  }
  if (!AcceptRemoteRequest(payload, len, target->allowed, request, reason)) {
    if (len > kMaxControlMessage) {
      reason += " (" + std::to_string(len) + " bytes; the audit keeps the first " +
                std::to_string(kMaxControlMessage) + ")";
    }
    return Refuse(topic, *device_name, text, request.id_json, reason);
  }
  ControlRequest resolved{request.code, request.request_json};
  if (!request.name.empty() && !ResolveByName(*target, request, resolved, reason)) {
    return Refuse(topic, *device_name, text, request.id_json, reason);
  }
  if (target->pending_controls >= kPendingControlsLimit) {
    return Refuse(topic, *device_name, text, request.id_json,
                  "too many remote controls are waiting for this device");
  }
  if (!control_sink_) {
    return Refuse(topic, *device_name, text, request.id_json, "controls cannot be queued");
  }
  // A request by name keeps, beside the message as received, what it was resolved to.
  const std::string as_resolved =
      request.name.empty()
          ? std::string()
          : "resolved to code " + std::to_string(resolved.code) + " " + EscapeText(resolved.json);
  Queue(topic, *target, text, request.id_json, resolved, as_resolved);
}

void RemoteControl::Queue(const std::string& topic, Target& target, const std::string& text,
                          const std::string& id_json, const ControlRequest& resolved,
                          const std::string& as_resolved) {
  // The key ties the rows together: this one and the outcome's row from ControlEnded carry the
  // same number, and waiting_ is indexed by it.
  const std::uint64_t key = next_audit_key_++;
  audit_(AuditJob{key, false, AuditTimeNow(), topic, text, target.name, "queued", as_resolved,
                  std::nullopt});
  const std::string device = target.name;
  // The entry and the count are set before the sink is called, so that a done run inside that call
  // would still find its key; ControlEnded ignores a key it cannot find.
  waiting_[key] = Waiting{device, id_json, dcmd_prefix_.empty(), as_resolved};
  ++target.pending_controls;
  ControlDone done = [this, key](int result, const std::string& outcome, const std::string& what) {
    ControlEnded(key, result, outcome, what);
  };
  // A sink that declines is treated as an outcome: ControlEnded takes the entry out, lowers the
  // count again and closes the request with result 3, so the queued row gets its closing row.
  if (!control_sink_(device, resolved, done)) {
    ControlEnded(key, 3, "refused", "the device's line cannot take it");
  }
}

namespace {

// What the audit keeps of a DCMD: the writes it asked for, as a request by name writes
// them, or, for bytes that could not be read, their first bytes in hex.
std::string CommandText(const std::vector<sparkplug::NamedWrite>& writes, bool read,
                        const std::uint8_t* data, std::size_t len) {
  if (!read) {
    static const char digits[] = "0123456789abcdef";
    // Each byte becomes two digits, so half the bound less 16 leaves at least 32 characters spare,
    // of which the leading words take 19: the text stays within kMaxControlMessage.
    const std::size_t shown = std::min(len, kMaxControlMessage / 2 - 16);
    std::string hex = "DCMD payload, hex: ";
    for (std::size_t i = 0; i < shown; ++i) {
      hex += digits[data[i] >> 4];
      hex += digits[data[i] & 15];
    }
    return hex;
  }
  std::string text = "[";
  for (const sparkplug::NamedWrite& w : writes) {
    if (text.size() > 1) text += ",";
    // Entry names are letters, digits and "_-.", values numbers: nothing to escape.
    text += "{\"name\":\"" + w.metric + "\",\"value\":" + w.value_text + "}";
  }
  return text + "]";
}

}  // namespace

void RemoteControl::OnDeviceCommand(const std::string& topic, const std::string& device,
                                    const std::uint8_t* data, std::size_t len,
                                    const sparkplug::Session& reader) {
  std::vector<sparkplug::NamedWrite> writes;
  std::string error;
  const bool read = reader.ReadDeviceCommand(device, data, len, writes, error);
  // Made before the checks, so each refusal below can audit what was asked for, readable or not.
  const std::string text = CommandText(writes, read, data, len);
  Target* target = Find(device);
  if (target == nullptr) return Refuse(topic, device, text, "null", "no device of that name");
  if (!read) return Refuse(topic, device, text, "null", EscapeText(error));
  if (writes.empty()) return Refuse(topic, device, text, "null", "the command has no metrics");
  // Every write is checked before any is queued: a command is done whole or not at all.
  std::vector<ControlRequest> resolved(writes.size());
  std::vector<std::string> as_resolved(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    RemoteRequest named;
    named.name = writes[i].metric;
    named.value_text = writes[i].value_text;
    std::string reason;
    if (!NameAllowed(target->allowed, named.name, reason) ||
        !ResolveByName(*target, named, resolved[i], reason)) {
      return Refuse(
          topic, device, text, "null",
          "metric \"" + named.name + "\": " + reason + "; nothing of the command is done");
    }
    as_resolved[i] = named.name + " " + named.value_text + " resolved to code " +
                     std::to_string(resolved[i].code) + " " + EscapeText(resolved[i].json);
  }
  // The whole command must fit: with 6 controls waiting, 2 writes make 8 and pass, while 3 make 9
  // and all three are refused.
  if (target->pending_controls + static_cast<int>(writes.size()) > kPendingControlsLimit) {
    return Refuse(topic, device, text, "null",
                  "too many remote controls are waiting for this device");
  }
  if (!control_sink_) return Refuse(topic, device, text, "null", "controls cannot be queued");
  for (std::size_t i = 0; i < writes.size(); ++i) {
    // Each write gets an audit key, a place in the count and an outcome of its own; the text of
    // the full command is repeated in each queued row.
    Queue(topic, *target, text, "null", resolved[i], as_resolved[i]);
  }
}

void RemoteControl::ControlEnded(std::uint64_t key, int result, const std::string& outcome,
                                 const std::string& text) {
  const auto found = waiting_.find(key);
  if (found == waiting_.end()) return;  // ended already (a stop)
  const Waiting w = std::move(found->second);
  // Taken out before the audit and the answer, so a second ending for the same key, such as a late
  // done after Stop, returns at the check above.
  waiting_.erase(found);
  if (Target* target = Find(w.device)) --target->pending_controls;
  // Result 1 carries no reason; for other results the words are escaped once here and serve both
  // the audit and the answer.
  const std::string reason = result == 1 ? std::string() : EscapeText(text);
  // The outcome's row keeps what a request by name was resolved to beside the reason.
  const std::string audited =
      w.resolved.empty() ? reason : w.resolved + (reason.empty() ? "" : "; " + reason);
  audit_(AuditJob{key, true, AuditTimeNow(), {}, {}, w.device, outcome, audited, result});
  if (w.answer) PublishResult(w.device, w.id_json, result, reason);
}

void RemoteControl::Refuse(const std::string& topic, const std::string& device,
                           const std::string& text, const std::string& id_json,
                           const std::string& reason) {
  // Device names come from the topic, so unknown ones share a single source; otherwise each new
  // name would open a window, and get a log line, of its own.
  const std::string source = Find(device) != nullptr ? device : kUnknownDevices;
  const RefusalLimiter::Decision decision = refusals_.Note(source, Clock::now());
  if (decision.log) {
    report_("MQTT: refused a remote control on " + EscapeText(topic) + ": " + reason);
  }
  if (decision.audit) {
    audit_(AuditJob{next_audit_key_++, false, AuditTimeNow(), topic, text, device, "refused",
                    reason, 3});
  }
  // The answer does not depend on the limiter: outside the sparkplug profile, a refusal that is
  // merely counted is still answered.
  if (dcmd_prefix_.empty()) PublishResult(device, id_json, 3, reason);
}

void RemoteControl::SummariseEndedRefusals(Clock::time_point now) {
  SummariseRefusals(refusals_.TakeEnded(now));
}

void RemoteControl::SummariseRefusals(const std::vector<RefusalLimiter::Summary>& ended) {
  for (const RefusalLimiter::Summary& s : ended) {
    const std::string topic =
        dcmd_prefix_.empty() ? topics::ControlRequest(prefix_, s.source) : dcmd_prefix_ + s.source;
    const std::string shown = EscapeText(topic);
    // With 10 audited a minute, 25 refusals in a source's first minute leave 15 not audited and 24
    // not logged; in a minute opened directly after one with a summary, the line is already used,
    // so all 25 are not logged.
    if (s.not_logged > 0) {
      report_("MQTT: refused " + std::to_string(s.not_logged) + " more remote controls on " +
              shown + " since the line before");
    }
    if (s.not_audited > 0) {
      audit_(AuditJob{next_audit_key_++,
                      false,
                      AuditTimeNow(),
                      topic,
                      {},
                      s.source,
                      "refused",
                      Counted(s.not_audited, "more refused request", "more refused requests") +
                          " from " + shown,
                      3});
    }
  }
}

void RemoteControl::PublishResult(const std::string& device, const std::string& id_json, int result,
                                  const std::string& reason) {
  const std::string topic = topics::ControlResult(prefix_, device);
  const std::string payload = ControlResultPayload(id_json, result, AuditTimeNow(), reason);
  if (client_.Publish(topic, payload, 1, false, nullptr)) return;
  // At 100 waiting results the oldest makes room, so the queue stays bounded during a long
  // disconnection and the newest answers are kept.
  if (results_waiting_.size() >= kResultsWaitingLimit) results_waiting_.pop_front();
  results_waiting_.push_back(Result{topic, payload});
}

void RemoteControl::PublishWaitingResults() {
  while (!results_waiting_.empty()) {
    const Result& result = results_waiting_.front();
    client_.Publish(result.topic, result.payload, 1, false, nullptr);
    results_waiting_.pop_front();
  }
}

void RemoteControl::Stop() {
  SummariseRefusals(refusals_.TakeAll());
  // ControlEnded erases the entry it is given, so the first one is taken until none is left, in
  // order of audit key.
  while (!waiting_.empty()) {
    ControlEnded(waiting_.begin()->first, -1, "interrupted",
                 "interrupted: the host was stopped before the device had it");
  }
}
