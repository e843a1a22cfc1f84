// The outbox: history rows forwarded to the broker, the cursor moved once the broker
// has acknowledged them, and the audit trail written. A thread of its own reads and
// writes the history (its own SQLite connection), prepares payloads at a bounded rate
// and hands them to the event loop, which publishes them: the loop never waits on disk.
//
// Who owns what: the loop-side members are the event loop thread's; the thread-side
// ones, the store among them once started, are the outbox thread's alone; `shared_` is
// the hand-off between them, touched only under its mutex (or through its atomics),
// which neither holds across I/O; an eventfd wakes the loop.
#pragma once

#include <chrono>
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

#include "audit_job.h"
#include "mqtt_client.h"
#include "mqtt_config.h"
#include "outbox_pacing.h"
#include "register_map.h"
#include "uplink_device.h"

class SparkplugNode;
class UplinkStore;
struct OutboxRow;

class Outbox {
 public:
  using Clock = std::chrono::steady_clock;
  using Reporter = std::function<void(const std::string&)>;

  /// A payload the thread prepared, for the connection `generation`.
  struct Outgoing {
    std::uint64_t generation = 0;
    std::int64_t row = 0;
    std::string topic, payload;
  };
  /// What the thread handed to the loop since the loop last took it.
  struct Delivery {
    std::deque<Outgoing> records;
    std::optional<std::uint64_t> lost_total;  ///< rows lost to the uplink, when it changed
  };

  /// `history_path` empty: no outbox, the audit trail is not kept either. Publishes on
  /// `client`, which outlives this.
  Outbox(const MqttSettings& settings, std::string history_path,
         const std::vector<UplinkDevice>& devices, MqttClient& client, Reporter report);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // The loop's side.

  /// Readable when the thread has handed something over; -1 when it could not be made.
  int WakeFd() const { return wake_fd_; }
  /// Opens the history (`lost_so_far`: the rows lost to the uplink until now), ends
  /// what a run before left queued in the audit, and starts the thread.
  bool Start(std::uint64_t& lost_so_far, std::string& error);
  /// A new connection: what was handed out before goes again. `bd_seq`: its Sparkplug
  /// bdSeq (the sparkplug profile).
  void OnConnected(std::uint64_t bd_seq = 0);
  void OnLost();
  /// The broker acknowledged message `mid`.
  void OnAcknowledged(int mid);
  /// Takes what the thread handed over (when WakeFd() is readable).
  Delivery TakeDelivery();
  /// Publishes the records of the connection up now; the rest go again on the next.
  void PublishRecords(std::deque<Outgoing>& records);
  /// New history rows are committed.
  void NoteCommitted();
  /// Queues an entry for the audit trail; beyond a bound it is only counted.
  void Audit(AuditJob job);
  /// The highest row retention may delete: every row up to it has been forwarded.
  std::int64_t ForwardedThrough() const;
  /// True when every history row committed by the last NoteCommitted is acknowledged.
  bool CaughtUp() const;
  /// Stops the thread, once the acknowledgements and the audit trail are written.
  void Stop();

  // The sparkplug profile, on the loop's side: what the thread's session hears of.

  /// An NCMD asked for a rebirth.
  void RequestRebirth();
  /// A round of `device` was not answered (`now_ms`: since the epoch).
  void NoteSilent(const std::string& device, std::uint64_t now_ms);

 private:
  struct Shared;
  /// What the loop told the Sparkplug session since the thread last looked.
  struct SparkplugEvents {
    bool rebirth = false;
    std::map<std::string, std::uint64_t> silent;  ///< device -> when it fell silent
  };
  /// What the loop handed over to the thread.
  struct HandOff {
    bool stopping = false;
    std::uint64_t commits = 0;
    std::uint64_t generation = 0;
    std::vector<std::int64_t> acked;
    std::deque<AuditJob> audits;
    std::uint64_t audits_dropped = 0;
  };
  /// A round's payloads, and the damaged rows it passes over.
  struct Round {
    std::deque<Outgoing> ready;
    std::vector<std::int64_t> skipped;
  };

  // The thread's side: its loop and its steps.
  void Run();
  bool OpenHistory(std::uint64_t& lost_so_far, std::string& error);
  void WaitForWork(std::unique_lock<std::mutex>& lock);
  HandOff TakeHandOff();
  void WriteAudits(const std::deque<AuditJob>& audits, std::uint64_t dropped);
  void AuditReceived(const AuditJob& job);
  void AuditFinished(const AuditJob& job);
  void FollowConnection(std::uint64_t generation);
  void NoteAcknowledged(const std::vector<std::int64_t>& acked, bool stopping);
  /// Moves the cursor over `rows`; the rows it passes lost are announced (`last`: at the stop).
  bool WriteCursor(const std::vector<std::int64_t>& rows, bool last);
  void AnnounceLost(std::uint64_t lost, bool last);
  void HandOverLostTotals();
  Round PrepareRound(std::uint64_t commits);
  std::size_t LiveInFlight() const;
  void ReadLive(std::size_t live_in_flight, Round& round);
  void ReadBacklog(std::size_t live_in_flight, Round& round);
  void Prepare(const std::vector<OutboxRow>& rows, bool replayed, std::int64_t& pos, Round& round);
  Outgoing BuildRecord(const OutboxRow& row, bool replayed);
  void PassDamaged(const std::vector<std::int64_t>& skipped);
  void SignalCaughtUp(const Round& round, std::uint64_t commits);
  void HandOver(std::deque<Outgoing>& ready);
  void Note(const std::string& error) const;
  // The sparkplug profile's steps on the thread.
  SparkplugEvents TakeSparkplugEvents();
  void FollowSparkplugConnection(std::uint64_t generation);
  void PrepareSparkplug(const OutboxRow& row, bool replayed, Round& round);
  void FinishSparkplugRound(const SparkplugEvents& events, Round& round);
  std::uint64_t BacklogCount();
  void NoteUnfit(const OutboxRow& row);

  // Set at construction, read by both.
  const std::string prefix_, broker_, history_path_;
  const int qos_;
  const Reporter report_;
  std::map<std::uint32_t, std::string> device_names_;  ///< by data_id

  // Loop side.
  MqttClient& client_;
  std::uint64_t generation_ = 0;                ///< counts connections; 0 before the first
  std::map<int, std::int64_t> rows_in_flight_;  ///< message id -> history row

  // Shared.
  std::unique_ptr<Shared> shared_;
  int wake_fd_ = -1;
  std::thread thread_;

  // Thread side.
  std::unique_ptr<UplinkStore> store_;
  std::map<std::uint32_t, regmap::RecordValues> values_;  ///< by data_id, devices with a map
  std::uint64_t working_generation_ = 0;         ///< the connection rows are prepared for; 0: none
  std::int64_t live_start_ = 0;                  ///< the first row committed since the connection
  std::int64_t live_pos_ = 0, backlog_pos_ = 0;  ///< the last row read of each
  std::set<std::int64_t> in_flight_;             ///< handed out, not acknowledged yet
  BacklogRate backlog_rate_;
  std::map<std::uint64_t, std::int64_t> audit_ids_;  ///< the loop's key -> audit row
  std::set<std::int64_t> damaged_reported_;
  AckBatch acks_;  ///< acknowledged, not yet in the cursor's tables
  LossReport loss_report_;
  std::unique_ptr<SparkplugNode> sparkplug_;  ///< the sparkplug profile; null: the default
  std::uint64_t working_bd_seq_ = 0;
  std::deque<Outgoing> sparkplug_first_;    ///< births, ahead of the round's records
  std::set<std::uint32_t> unfit_reported_;  ///< data_ids said once
};
