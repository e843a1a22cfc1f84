#include "outbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <limits>

#include "numbers.h"
#include "record_format.h"
#include "sparkplug_node.h"
#include "uplink_payload.h"
#include "uplink_store.h"

namespace {

constexpr std::size_t kLiveWindow = 256;    // live rows handed out, not acknowledged yet
constexpr std::size_t kBacklogWindow = 32;  // the same for the backlog
constexpr std::size_t kAuditQueueLimit = 1000;
constexpr auto kIdleWake = std::chrono::seconds(1);
constexpr std::size_t kAckGroup = 512;
constexpr auto kAckInterval = std::chrono::seconds(1);
// Rows lost while a backlog drains under the size bound are said at most this often.
constexpr auto kLostReportInterval = std::chrono::seconds(60);

void Signal(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

void Drain(int fd) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
}

std::uint64_t Sum(const std::map<std::uint32_t, std::uint64_t>& totals) {
  std::uint64_t all = 0;
  for (const auto& entry : totals) all += entry.second;
  return all;
}

}  // namespace

struct Outbox::Shared {
  std::mutex m;
  std::condition_variable cv;
  // From the loop to the thread.
  bool stop = false;
  std::uint64_t generation = 0;  ///< the connection up now, 0 while down
  std::vector<std::int64_t> acked;
  bool committed = false;
  std::deque<AuditJob> audits;
  std::uint64_t audits_dropped = 0;
  std::uint64_t bd_seq = 0;  ///< of the connection up now (the sparkplug profile)
  SparkplugEvents sparkplug;
  bool sparkplug_waiting = false;
  // From the thread to the loop.
  std::deque<Outgoing> out;
  std::map<std::uint32_t, std::uint64_t> lost_totals;
  bool lost_changed = false;
  std::atomic<std::int64_t> forwarded_through{0};
  std::uint64_t commits = 1;                   ///< NoteCommitted calls, from 1
  std::atomic<std::uint64_t> caught_up_at{0};  ///< `commits` when the thread last caught up
};

Outbox::Outbox(const MqttSettings& settings, std::string history_path,
               const std::vector<UplinkDevice>& devices, MqttClient& client, Reporter report)
    : prefix_(settings.topic_prefix),
      broker_(settings.BrokerKey()),
      history_path_(std::move(history_path)),
      qos_(settings.qos),
      report_(std::move(report)),
      client_(client),
      shared_(std::make_unique<Shared>()),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      backlog_rate_(settings.backlog_rate, kBacklogWindow),
      acks_(kAckGroup, kAckInterval, Clock::now()),
      loss_report_(kLostReportInterval) {
  for (const UplinkDevice& d : devices) {
    device_names_[d.data_id] = d.name;  // the last of a data_id names its records
    if (d.map) values_.emplace(d.data_id, regmap::RecordValues(d.map));
  }
  if (settings.profile == MqttProfile::kSparkplug) {
    sparkplug_ = std::make_unique<SparkplugNode>(settings, devices);
  }
}

Outbox::~Outbox() {
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool Outbox::Start(std::uint64_t& lost_so_far, std::string& error) {
  if (!history_path_.empty() && !OpenHistory(lost_so_far, error)) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

bool Outbox::OpenHistory(std::uint64_t& lost_so_far, std::string& error) {
  store_ = UplinkStore::Open(history_path_, broker_, error);
  if (!store_) return false;
  shared_->forwarded_through.store(store_->ForwardedThrough());
  std::string problem;
  if (!store_->AuditEndQueued(
          AuditTimeNow(), "interrupted: the host ended before the outcome was known", problem)) {
    Note(problem);
  }
  std::map<std::uint32_t, std::uint64_t> totals;
  if (store_->LostTotals(totals, problem)) lost_so_far = Sum(totals);
  return true;
}

// ---- The loop's side.

void Outbox::OnConnected(std::uint64_t bd_seq) {
  ++generation_;
  rows_in_flight_.clear();
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->generation = generation_;
    shared_->bd_seq = bd_seq;
    shared_->out.clear();
  }
  shared_->cv.notify_one();
}

void Outbox::OnLost() {
  rows_in_flight_.clear();
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->generation = 0;
    shared_->out.clear();
  }
  shared_->cv.notify_one();
}

void Outbox::OnAcknowledged(int mid) {
  const auto found = rows_in_flight_.find(mid);
  if (found == rows_in_flight_.end()) return;
  const std::int64_t row = found->second;
  rows_in_flight_.erase(found);
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->acked.push_back(row);
  }
  shared_->cv.notify_one();
}

Outbox::Delivery Outbox::TakeDelivery() {
  Drain(wake_fd_);
  Delivery delivery;
  std::map<std::uint32_t, std::uint64_t> lost;
  bool lost_changed = false;
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    delivery.records.swap(shared_->out);
    if (shared_->lost_changed) {
      lost = shared_->lost_totals;
      lost_changed = true;
      shared_->lost_changed = false;
    }
  }
  if (lost_changed) delivery.lost_total = Sum(lost);
  return delivery;
}

void Outbox::PublishRecords(std::deque<Outgoing>& records) {
  for (Outgoing& o : records) {
    if (o.generation != generation_ || !client_.Connected()) continue;  // resent on reconnect
    int mid = 0;
    if (!client_.Publish(o.topic, o.payload, qos_, false, &mid)) continue;
    if (o.row == 0) continue;  // a Sparkplug message that carries no history row
    if (qos_ == 0) {           // nothing to wait for
      std::lock_guard<std::mutex> lock(shared_->m);
      shared_->acked.push_back(o.row);
    } else {
      rows_in_flight_[mid] = o.row;
    }
  }
  if (qos_ == 0) shared_->cv.notify_one();
}

void Outbox::NoteCommitted() {
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->committed = true;
    ++shared_->commits;
  }
  shared_->cv.notify_one();
}

void Outbox::Audit(AuditJob job) {
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    if (shared_->audits.size() >= kAuditQueueLimit) {
      ++shared_->audits_dropped;
      return;
    }
    shared_->audits.push_back(std::move(job));
  }
  shared_->cv.notify_one();
}

std::int64_t Outbox::ForwardedThrough() const { return shared_->forwarded_through.load(); }

bool Outbox::CaughtUp() const {
  std::lock_guard<std::mutex> lock(shared_->m);
  return shared_->caught_up_at.load() == shared_->commits;
}

void Outbox::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->stop = true;
    shared_->generation = 0;
  }
  shared_->cv.notify_one();
  thread_.join();
}

// ---- The thread's side.

void Outbox::Run() {
  acks_ = AckBatch(kAckGroup, kAckInterval, Clock::now());  // its interval counts from here
  std::unique_lock<std::mutex> lock(shared_->m);
  for (;;) {
    WaitForWork(lock);
    const HandOff in = TakeHandOff();
    const SparkplugEvents events = TakeSparkplugEvents();
    lock.unlock();
    WriteAudits(in.audits, in.audits_dropped);
    FollowConnection(in.generation);
    NoteAcknowledged(in.acked, in.stopping);
    AnnounceLost(0, in.stopping);  // what was held back, once its time has come
    if (in.stopping) return;
    Round round;
    if (working_generation_ != 0 && store_) round = PrepareRound(in.commits);
    if (sparkplug_) FinishSparkplugRound(events, round);
    lock.lock();
    HandOver(round.ready);
  }
}

// Called with shared_->m held: sleeps until the loop hands something over, or until
// the backlog's next row is due (an idle second without one).
void Outbox::WaitForWork(std::unique_lock<std::mutex>& lock) {
  const bool backlog_left = working_generation_ != 0 && backlog_pos_ < live_start_ - 1;
  const Clock::duration wait =
      backlog_left ? backlog_rate_.Step() : std::chrono::duration_cast<Clock::duration>(kIdleWake);
  const Shared& s = *shared_;
  if (!s.stop && !s.committed && s.acked.empty() && s.audits.empty() && !s.sparkplug_waiting &&
      s.generation == working_generation_) {
    shared_->cv.wait_for(lock, wait);
  }
}

// Called with shared_->m held.
Outbox::HandOff Outbox::TakeHandOff() {
  HandOff in;
  in.stopping = shared_->stop;
  in.commits = shared_->commits;
  in.acked.swap(shared_->acked);
  in.audits.swap(shared_->audits);
  shared_->committed = false;
  in.generation = shared_->generation;
  in.audits_dropped = shared_->audits_dropped;
  shared_->audits_dropped = 0;
  return in;
}

void Outbox::WriteAudits(const std::deque<AuditJob>& audits, std::uint64_t dropped) {
  if (dropped > 0) {
    Note(Counted(dropped, "remote request", "remote requests") + " came too fast to audit");
  }
  if (!store_) return;
  for (const AuditJob& job : audits) {
    if (job.finish) {
      AuditFinished(job);
    } else {
      AuditReceived(job);
    }
  }
}

void Outbox::AuditReceived(const AuditJob& job) {
  std::int64_t id = 0;
  std::string error;
  if (!store_->AuditReceived(job.time, job.topic, job.text, job.device, job.outcome, job.reason,
                             job.result, id, error)) {
    return Note(error);
  }
  if (!job.result) audit_ids_[job.key] = id;  // its outcome comes later
}

void Outbox::AuditFinished(const AuditJob& job) {
  const auto found = audit_ids_.find(job.key);
  if (found == audit_ids_.end()) return;
  std::string error;
  if (!store_->AuditFinished(found->second, job.time, job.outcome, job.result.value_or(-1),
                             job.reason, error)) {
    Note(error);
  }
  audit_ids_.erase(found);
}

// A new connection (or none): rows handed out before go again; rows committed since
// are live, those before it and above the cursor the backlog.
void Outbox::FollowConnection(std::uint64_t generation) {
  if (generation == working_generation_) return;
  shared_->caught_up_at.store(0);
  working_generation_ = generation;
  in_flight_.clear();
  if (generation == 0 || !store_) {
    if (sparkplug_) sparkplug_->Disconnected();
    return;
  }
  std::int64_t last = 0;
  std::string error;
  if (!store_->LastRow(last, error)) Note(error);
  // A row id at the end of the range (a hand-edited file) has nothing after it.
  live_start_ = last < std::numeric_limits<std::int64_t>::max() ? last + 1 : last;
  live_pos_ = last;
  backlog_pos_ = store_->ForwardedThrough();
  backlog_rate_.Restart(Clock::now());
  if (sparkplug_) FollowSparkplugConnection(generation);
}

void Outbox::NoteAcknowledged(const std::vector<std::int64_t>& acked, bool stopping) {
  for (const std::int64_t row : acked) in_flight_.erase(row);
  acks_.Add(acked);
  const auto now = Clock::now();
  if (store_ && acks_.Due(stopping, now)) acks_.Tried(WriteCursor(acks_.Rows(), stopping), now);
}

bool Outbox::WriteCursor(const std::vector<std::int64_t>& rows, bool last) {
  std::uint64_t lost = 0;
  std::string error;
  if (!store_->NoteAcknowledged(rows, lost, error)) {
    Note(error);
    return false;
  }
  shared_->forwarded_through.store(store_->ForwardedThrough());
  AnnounceLost(lost, last);
  return true;
}

// The cursor passed `lost` rows retention had deleted before they went out; their count
// was committed with the cursor, so it is announced only now and never again for them:
// in the status at once, on standard error as LossReport allows.
void Outbox::AnnounceLost(std::uint64_t lost, bool last) {
  if (lost > 0) HandOverLostTotals();
  const std::uint64_t said = loss_report_.Note(lost, last, Clock::now());
  if (said == 0) return;
  report_("history retention deleted " + Counted(said, "record", "records") +
          " the broker had not acknowledged yet; " + (said == 1 ? "it is" : "they are") +
          " lost to the uplink");
}

void Outbox::HandOverLostTotals() {
  std::map<std::uint32_t, std::uint64_t> totals;
  std::string error;
  if (!store_->LostTotals(totals, error)) return Note(error);
  std::lock_guard<std::mutex> guard(shared_->m);
  shared_->lost_totals = totals;
  shared_->lost_changed = true;
  Signal(wake_fd_);
}

Outbox::Round Outbox::PrepareRound(std::uint64_t commits) {
  Round round;
  const std::size_t live_in_flight = LiveInFlight();
  ReadLive(live_in_flight, round);
  backlog_rate_.Refill(Clock::now());
  ReadBacklog(live_in_flight, round);
  PassDamaged(round.skipped);
  SignalCaughtUp(round, commits);
  return round;
}

std::size_t Outbox::LiveInFlight() const {
  return static_cast<std::size_t>(
      std::distance(in_flight_.lower_bound(live_start_), in_flight_.end()));
}

void Outbox::ReadLive(std::size_t live_in_flight, Round& round) {
  if (live_in_flight >= kLiveWindow) return;
  std::vector<OutboxRow> rows;
  std::string error;
  if (!store_->ReadRows(live_pos_, INT64_MAX, kLiveWindow - live_in_flight, rows, error)) {
    return Note(error);
  }
  Prepare(rows, false, live_pos_, round);
}

// `live_in_flight` is the count before this round's live rows: they take from the
// backlog's window too.
void Outbox::ReadBacklog(std::size_t live_in_flight, Round& round) {
  const std::size_t backlog_in_flight =
      in_flight_.size() - std::min(in_flight_.size(), live_in_flight);
  const std::size_t allowance = backlog_rate_.Allowance();
  if (backlog_pos_ >= live_start_ - 1 || backlog_in_flight >= kBacklogWindow || allowance == 0) {
    return;
  }
  const std::size_t n = std::min(allowance, kBacklogWindow - backlog_in_flight);
  std::vector<OutboxRow> rows;
  std::string error;
  if (!store_->ReadRows(backlog_pos_, live_start_, n, rows, error)) return Note(error);
  const std::size_t before = round.ready.size();
  Prepare(rows, true, backlog_pos_, round);
  backlog_rate_.Spend(round.ready.size() - before);
  if (rows.size() < n) backlog_pos_ = std::max(backlog_pos_, live_start_ - 1);
}

// `pos` follows every row read, whether it goes out or not.
void Outbox::Prepare(const std::vector<OutboxRow>& rows, bool replayed, std::int64_t& pos,
                     Round& round) {
  for (const OutboxRow& row : rows) {
    pos = row.id;
    if (store_->AckedAbove().count(row.id) != 0 || acks_.Holds(row.id)) {
      continue;  // went out already (before a restart or a reconnection)
    }
    if (!row.damage.empty()) {
      if (damaged_reported_.insert(row.id).second) {
        Note("history row " + std::to_string(row.id) + " cannot be sent: " + row.damage);
      }
      round.skipped.push_back(row.id);
      continue;
    }
    if (sparkplug_) {
      PrepareSparkplug(row, replayed, round);
      continue;
    }
    round.ready.push_back(BuildRecord(row, replayed));
    in_flight_.insert(row.id);
  }
}

Outbox::Outgoing Outbox::BuildRecord(const OutboxRow& row, bool replayed) {
  UplinkRecord record;
  record.history_id = store_->HistoryId();
  record.row = row.id;
  record.data_id = row.data_id;
  record.time = LocalTimeText(static_cast<std::time_t>(row.unix_time));
  if (record.time.empty()) record.time = row.time;
  record.bytes = row.bytes;
  record.replayed = replayed;
  if (const auto map = values_.find(row.data_id); map != values_.end()) {
    if (map->second.Decode(row.record_id, row.bytes.data(), row.bytes.size())) {
      record.values_json = map->second.Json();
    }
  }
  const auto name = device_names_.find(row.data_id);
  const std::string device =
      name != device_names_.end() ? name->second : "data-" + std::to_string(row.data_id);
  return Outgoing{working_generation_, row.id, topics::Record(prefix_, device),
                  RecordPayload(record)};
}

// Damaged rows can never go: the cursor passes them as if acknowledged.
void Outbox::PassDamaged(const std::vector<std::int64_t>& skipped) {
  if (!skipped.empty()) WriteCursor(skipped, false);
}

// Caught up with the commits the loop had counted when this round began: nothing left
// to send or to be acknowledged.
void Outbox::SignalCaughtUp(const Round& round, std::uint64_t commits) {
  const bool caught_up =
      round.ready.empty() && in_flight_.empty() && backlog_pos_ >= live_start_ - 1;
  shared_->caught_up_at.store(caught_up ? commits : 0);
}

// Called with shared_->m held.
void Outbox::HandOver(std::deque<Outgoing>& ready) {
  if (ready.empty() || shared_->generation != working_generation_) return;
  for (Outgoing& o : ready) shared_->out.push_back(std::move(o));
  Signal(wake_fd_);
}

void Outbox::Note(const std::string& error) const { report_("MQTT uplink: " + error); }

// ---- The sparkplug profile. The session is this thread's alone: every message it makes
// goes to the loop in the order it was made, which publishes them in that order.

void Outbox::RequestRebirth() {
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->sparkplug.rebirth = true;
    shared_->sparkplug_waiting = true;
  }
  shared_->cv.notify_one();
}

void Outbox::NoteSilent(const std::string& device, std::uint64_t now_ms) {
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    // One entry a device, the latest: a device silent for many rounds is one death.
    shared_->sparkplug.silent[device] = now_ms;
    shared_->sparkplug_waiting = true;
  }
  shared_->cv.notify_one();
}

// Called with shared_->m held.
Outbox::SparkplugEvents Outbox::TakeSparkplugEvents() {
  SparkplugEvents events;
  std::swap(events, shared_->sparkplug);
  shared_->sparkplug_waiting = false;
  working_bd_seq_ = shared_->bd_seq;
  return events;
}

// Records waiting to go out: every row above the cursor the broker has not acknowledged.
std::uint64_t Outbox::BacklogCount() {
  std::int64_t last = 0;
  std::string error;
  if (!store_ || !store_->LastRow(last, error)) return 0;
  const std::int64_t waiting = last - std::min(last, store_->ForwardedThrough());
  const auto acked = static_cast<std::int64_t>(store_->AckedAbove().size());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, waiting - acked));
}

// The broker took a new connection: the births go ahead of every record.
void Outbox::FollowSparkplugConnection(std::uint64_t generation) {
  sparkplug_first_.clear();
  const std::uint64_t now_ms = SparkplugNow();
  for (SparkplugNode::Out& o : sparkplug_->Connected(working_bd_seq_, BacklogCount(), now_ms)) {
    sparkplug_first_.push_back(Outgoing{generation, 0, std::move(o.topic), std::move(o.payload)});
  }
}

void Outbox::PrepareSparkplug(const OutboxRow& row, bool replayed, Round& round) {
  if (in_flight_.count(row.id) != 0) return;  // read again after a rewind of the backlog
  SparkplugNode::Out out;
  switch (replayed ? sparkplug_->Historical(row, out) : sparkplug_->Live(row, out)) {
    case SparkplugNode::RowOutcome::kSent:
      round.ready.push_back(
          Outgoing{working_generation_, row.id, std::move(out.topic), std::move(out.payload)});
      in_flight_.insert(row.id);
      break;
    case SparkplugNode::RowOutcome::kNothingDue:
      acks_.Add({row.id});  // nothing carries it: it is done
      break;
    case SparkplugNode::RowOutcome::kHeld:
      break;  // its device has no birth yet; the backlog comes back for it after one
    case SparkplugNode::RowOutcome::kUnfit:
      NoteUnfit(row);
      round.skipped.push_back(row.id);
      break;
  }
  // A device born again: its held backlog is read again (never below the cursor).
  if (const auto rewind = sparkplug_->TakeRewind()) {
    backlog_pos_ = std::max(std::min(backlog_pos_, *rewind - 1), store_->ForwardedThrough());
  }
}

void Outbox::NoteUnfit(const OutboxRow& row) {
  if (!unfit_reported_.insert(row.data_id).second) return;
  Note("history row " + std::to_string(row.id) + " (data_id " + std::to_string(row.data_id) +
       ") cannot go out as Sparkplug: no device with a register map has its data_id, or its "
       "record does not fit the map; rows like it are passed over");
}

// The births (a connection's, a rebirth's) go ahead of the round's records; a device's
// death after them.
void Outbox::FinishSparkplugRound(const SparkplugEvents& events, Round& round) {
  const std::uint64_t now_ms = SparkplugNow();
  if (events.rebirth && working_generation_ != 0) {
    // Rows the round made before it keep their order: the rebirth follows them.
    for (SparkplugNode::Out& o : sparkplug_->Rebirth(BacklogCount(), now_ms)) {
      round.ready.push_back(
          Outgoing{working_generation_, 0, std::move(o.topic), std::move(o.payload)});
    }
    if (const auto rewind = sparkplug_->TakeRewind()) {
      backlog_pos_ = std::max(std::min(backlog_pos_, *rewind - 1), store_->ForwardedThrough());
    }
  }
  for (const auto& [device, when] : events.silent) {
    if (auto death = sparkplug_->Silent(device, when)) {
      round.ready.push_back(
          Outgoing{working_generation_, 0, std::move(death->topic), std::move(death->payload)});
    }
  }
  round.ready.insert(round.ready.begin(), std::make_move_iterator(sparkplug_first_.begin()),
                     std::make_move_iterator(sparkplug_first_.end()));
  sparkplug_first_.clear();
}
