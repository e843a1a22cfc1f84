// The MQTT uplink: records forwarded from the history (the outbox), device status,
// and remote control under a site's allow-list, with an audit trail.
//
// Two threads share the work so that the event loop never waits on disk or network:
// the loop owns the MQTT connection (its socket in the loop's epoll set) and only
// publishes ready payloads; the uplink's own thread reads the history through its own
// SQLite connection, prepares payloads at a bounded rate, moves the cursor when the
// broker has acknowledged rows, and writes the audit trail. They meet in a queue
// guarded by a mutex that neither holds across I/O, and an eventfd wakes the loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control_request.h"
#include "mqtt_client.h"
#include "mqtt_config.h"
#include "refusal_limiter.h"
#include "register_map.h"
#include "uplink_payload.h"

class UplinkStore;

class Uplink {
 public:
  using Clock = std::chrono::steady_clock;
  using Reporter = std::function<void(const std::string&)>;
  /// Hands a control to the device's line, to run in its turn; `done` gets the result
  /// (1, 3 or -1), the outcome's name as the records line has it ("acknowledged",
  /// "not recognised", ...) and what happened in words. False when it cannot be queued.
  using ControlDone =
      std::function<void(int result, const std::string& outcome, const std::string& text)>;
  using ControlSink =
      std::function<bool(const std::string& device, ControlRequest request, ControlDone done)>;

  struct Device {
    std::string name;
    std::uint32_t data_id = 0;
    RemoteAllowList allowed;                         ///< empty: remote control off
    std::shared_ptr<const regmap::RegisterMap> map;  ///< "values" in its records; may be null
  };

  /// `history_path` empty: no outbox (status and remote control only).
  Uplink(MqttSettings settings, std::string password, std::string history_path,
         std::vector<Device> devices, Reporter report);
  ~Uplink();
  Uplink(const Uplink&) = delete;
  Uplink& operator=(const Uplink&) = delete;

  /// Opens the outbox and starts the uplink's thread; the connection starts at Tick().
  bool Start(std::string& error);
  void SetControlSink(ControlSink sink) { control_sink_ = std::move(sink); }

  // The event loop's side: descriptors to watch, and what to call when they are ready.
  int WorkerFd() const { return worker_fd_; }
  int StarterFd() const { return client_->StarterFd(); }
  int Socket() const { return client_->Socket(); }
  bool WantsWrite() const { return client_->WantsWrite(); }
  void OnWorkerReady();
  void OnStarterDone() { client_->OnStarterDone(); }
  void OnReadable() { client_->OnReadable(); }
  void OnWritable() { client_->OnWritable(); }
  /// Timers: connection attempts, keep-alive, status updates. Returns the next wake.
  Clock::time_point Tick(Clock::time_point now);

  /// New history rows are committed: the uplink's thread looks for them.
  void NoteCommitted();
  /// A round of `device` ended.
  void NoteRound(const std::string& device, bool completed, std::int64_t when);
  /// The highest row retention may delete: every row up to it has been forwarded.
  std::int64_t ForwardedThrough() const;

  /// Publishes "offline", disconnects, stops the thread (the audit trail is written).
  void Stop();

  bool Connected() const { return client_->Connected(); }
  std::uint64_t Attempt() const { return client_->Attempt(); }
  /// True while connected with every history row handed out acknowledged.
  bool CaughtUp() const;

 private:
  struct Outgoing {
    std::uint64_t generation = 0;
    std::int64_t row = 0;
    std::string topic, payload;
  };
  struct AuditJob {
    std::uint64_t key = 0;
    bool finish = false;
    std::string time, topic, text, device, outcome, reason;
    std::optional<int> result;
  };
  struct DeviceState {
    Device device;
    DeviceStatus status;
    bool dirty = true;
    Clock::time_point last_sent{};
    int pending_controls = 0;
  };
  struct Shared;
  /// An allowed request handed to a line, until its outcome comes.
  struct Waiting {
    std::string device, id_json;
  };

  void OnConnected();
  void OnLost(const std::string& why);
  void OnAcknowledged(int mid);
  void OnMessage(const std::string& topic, const char* payload, std::size_t len);
  void Refuse(const std::string& topic, const std::string& device, const std::string& text,
              const std::string& id_json, const std::string& reason);
  void ControlEnded(std::uint64_t key, int result, const std::string& outcome,
                    const std::string& text);
  /// The audit rows and log lines of refusals that were only counted.
  void SummariseRefusals(const std::vector<RefusalLimiter::Summary>& ended);
  void PublishResult(const std::string& device, const std::string& id_json, int result,
                     const std::string& reason);
  void PublishStatus(DeviceState& d, Clock::time_point now);
  void Audit(AuditJob job);
  DeviceState* FindDevice(const std::string& name);

  void WorkerMain();

  MqttSettings settings_;
  std::string history_path_;
  Reporter report_;
  std::vector<DeviceState> devices_;
  std::unique_ptr<MqttClient> client_;
  ControlSink control_sink_;

  // Loop side.
  std::uint64_t generation_ = 0;                ///< counts connections; 0 before the first
  std::map<int, std::int64_t> rows_in_flight_;  ///< message id -> history row
  std::set<std::string> problems_reported_;     ///< since the last connection
  std::uint64_t next_audit_key_ = 1;
  std::deque<std::string> results_waiting_;   ///< topic '\n' payload, while disconnected
  RefusalLimiter refusals_;                   ///< by device; "+" for names that are none
  std::map<std::uint64_t, Waiting> waiting_;  ///< by audit key

  // Shared with the uplink's thread.
  std::unique_ptr<Shared> shared_;
  int worker_fd_ = -1;
  std::thread worker_;
  std::unique_ptr<UplinkStore> store_;  ///< the thread's, once started
};
