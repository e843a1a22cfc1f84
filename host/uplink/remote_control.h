// Remote control requests from the broker: read strictly, checked against the
// device's allow-list and its queue, handed to the device's line, answered on the
// result topic and kept in the audit trail. A flood of refusals is kept, and logged,
// only so far each minute; the rest are counted. The event loop thread's only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit_job.h"
#include "control_request.h"
#include "mqtt_client.h"
#include "poll_loop.h"
#include "refusal_limiter.h"
#include "sparkplug_session.h"
#include "uplink_device.h"

class RemoteControl {
 public:
  using Clock = std::chrono::steady_clock;
  using Reporter = std::function<void(const std::string&)>;
  /// Where the audit trail's entries go, in order.
  using AuditSink = std::function<void(AuditJob)>;
  /// Hands a control to the device's line, to run in its turn; `done` gets the result
  /// (1, 3 or -1), the outcome's name as the records line has it ("acknowledged",
  /// "not recognised", ...) and what happened in words. False when it cannot be queued.
  using ControlDone = PollLoop::NamedControlDone;
  using ControlSink =
      std::function<bool(const std::string& device, ControlRequest request, ControlDone done)>;

  /// Answers on `client`, which outlives this.
  RemoteControl(std::string topic_prefix, MqttClient& client,
                const std::vector<UplinkDevice>& devices, Reporter report, AuditSink audit);

  void SetControlSink(ControlSink sink) { control_sink_ = std::move(sink); }
  /// A message on a subscribed topic.
  void OnMessage(const std::string& topic, const char* payload, std::size_t len);
  /// The sparkplug profile: refusals are summarised under `<dcmd_prefix><device>`, and no
  /// result is published (Sparkplug has no answer to a command; the data shows it).
  void UseSparkplugCommands(std::string dcmd_prefix) { dcmd_prefix_ = std::move(dcmd_prefix); }
  /// A DCMD for `device` on `topic`, read by `reader`: each write it asks for is checked
  /// as a request by name is (the allow-list, the map, the module's controls), and all of
  /// them are queued, or, if one fails, none.
  void OnDeviceCommand(const std::string& topic, const std::string& device,
                       const std::uint8_t* data, std::size_t len, const sparkplug::Session& reader);
  /// The audit rows and log lines of refusal minutes that have ended by `now`.
  void SummariseEndedRefusals(Clock::time_point now);
  /// When the next refusal minute ends; nullopt while none is open.
  std::optional<Clock::time_point> NextRefusalSummary() const { return refusals_.NextEnd(); }
  /// Results that could not go out while disconnected go now, oldest first.
  void PublishWaitingResults();
  /// What a stop leaves undone is said so, in the audit and to whoever asked.
  void Stop();

 private:
  struct Target {
    std::string name;
    RemoteAllowList allowed;
    int pending_controls = 0;
    std::shared_ptr<const regmap::RegisterMap> map;        ///< for requests by name
    std::shared_ptr<const regmap::ControlTable> controls;  ///< for requests by name
  };
  /// An allowed request handed to a line, until its outcome comes.
  struct Waiting {
    std::string device, id_json;
    bool answer = true;    ///< its result is published
    std::string resolved;  ///< a request by name: what it was resolved to, for the audit
  };

  Target* Find(const std::string& name);
  /// The request by name turned into the device's request; false and `reason` when the
  /// name or value does not resolve, or the result breaks the rule for requests.
  static bool ResolveByName(const Target& target, const RemoteRequest& named,
                            ControlRequest& resolved, std::string& reason);
  void Refuse(const std::string& topic, const std::string& device, const std::string& text,
              const std::string& id_json, const std::string& reason);
  /// Audits a checked request as queued and hands it to the device's line.
  void Queue(const std::string& topic, Target& target, const std::string& text,
             const std::string& id_json, const ControlRequest& resolved,
             const std::string& as_resolved);
  void ControlEnded(std::uint64_t key, int result, const std::string& outcome,
                    const std::string& text);
  /// The audit rows and log lines of refusals that were only counted.
  void SummariseRefusals(const std::vector<RefusalLimiter::Summary>& ended);
  void PublishResult(const std::string& device, const std::string& id_json, int result,
                     const std::string& reason);

  std::string prefix_;
  MqttClient& client_;
  Reporter report_;
  AuditSink audit_;
  std::vector<Target> targets_;
  ControlSink control_sink_;
  std::uint64_t next_audit_key_ = 1;
  struct Result {
    std::string topic, payload;
  };
  std::deque<Result> results_waiting_;        ///< while disconnected
  RefusalLimiter refusals_;                   ///< by device; "+" for names that are none
  std::map<std::uint64_t, Waiting> waiting_;  ///< by audit key
  std::string dcmd_prefix_;                   ///< not empty: the sparkplug profile
};
