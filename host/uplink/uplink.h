// The MQTT uplink: records forwarded from the history (the outbox), device status,
// and remote control under a site's allow-list, with an audit trail.
//
// Two threads share the work so that the event loop never waits on disk or network:
// the loop owns the MQTT connection (its socket in the loop's epoll set), the device
// status and the remote control intake, and only publishes ready payloads; the
// outbox's own thread reads the history, prepares payloads at a bounded rate, moves
// the cursor when the broker has acknowledged rows, and writes the audit trail (see
// outbox.h for the hand-off between them).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device_status_board.h"
#include "mqtt_client.h"
#include "mqtt_config.h"
#include "outbox.h"
#include "refusal_limiter.h"
#include "remote_control.h"
#include "sparkplug_session.h"
#include "uplink_device.h"

class Uplink {
 public:
  using Clock = std::chrono::steady_clock;
  using Reporter = std::function<void(const std::string&)>;
  using ControlDone = RemoteControl::ControlDone;
  using ControlSink = RemoteControl::ControlSink;
  using Device = UplinkDevice;

  /// `history_path` empty: no outbox (status and remote control only).
  Uplink(MqttSettings settings, std::string password, std::string history_path,
         std::vector<Device> devices, Reporter report);
  ~Uplink();
  Uplink(const Uplink&) = delete;
  Uplink& operator=(const Uplink&) = delete;

  /// Opens the outbox and starts the uplink's thread; the connection starts at Tick().
  bool Start(std::string& error);
  void SetControlSink(ControlSink sink) { remote_.SetControlSink(std::move(sink)); }
  /// An entry for the audit trail from another control path (the local socket).
  void Audit(AuditJob job) { outbox_.Audit(std::move(job)); }

  // The event loop's side: descriptors to watch, and what to call when they are ready.
  int WorkerFd() const { return outbox_.WakeFd(); }
  int StarterFd() const { return client_.StarterFd(); }
  int Socket() const { return client_.Socket(); }
  bool WantsWrite() const { return client_.WantsWrite(); }
  void OnWorkerReady();
  void OnStarterDone() { client_.OnStarterDone(); }
  void OnReadable() { client_.OnReadable(); }
  void OnWritable() { client_.OnWritable(); }
  /// Timers: connection attempts, keep-alive, status updates. Returns the next wake.
  Clock::time_point Tick(Clock::time_point now);

  /// New history rows are committed: the uplink's thread looks for them.
  void NoteCommitted() { outbox_.NoteCommitted(); }
  /// A round of `device` ended; `interrupted`: by the host's stop, which says nothing of
  /// the device.
  void NoteRound(const std::string& device, bool completed, std::int64_t when,
                 bool interrupted = false);
  /// The highest row retention may delete: every row up to it has been forwarded.
  std::int64_t ForwardedThrough() const { return outbox_.ForwardedThrough(); }

  /// Publishes "offline", disconnects, stops the thread (the audit trail is written).
  void Stop();

  bool Connected() const { return client_.Connected(); }
  std::uint64_t Attempt() const { return client_.Attempt(); }
  /// True while connected with every history row handed out acknowledged.
  bool CaughtUp() const { return client_.Connected() && outbox_.CaughtUp(); }

 private:
  /// The sparkplug profile's will: the bdSeq file and the node, shared with the
  /// connection's helper thread, which takes each attempt's bdSeq.
  struct SparkplugWill;

  MqttClient::Handlers Handlers();
  void OnConnected();
  void OnLost(const std::string& why);
  bool Sparkplug() const { return settings_.profile == MqttProfile::kSparkplug; }
  void OnSparkplugMessage(const std::string& topic, const char* payload, std::size_t len);

  MqttSettings settings_;
  Reporter report_;
  std::shared_ptr<SparkplugWill> will_;  ///< the sparkplug profile; null: the default
  MqttClient client_;
  DeviceStatusBoard statuses_;
  Outbox outbox_;
  RemoteControl remote_;
  std::set<std::string> problems_reported_;  ///< since the last connection
  /// The sparkplug profile: DCMD metrics read by the aliases the session gives (it keeps
  /// no state this reads); unreadable NCMDs said only so often.
  std::unique_ptr<const sparkplug::Session> command_reader_;
  RefusalLimiter node_command_refusals_;
};
