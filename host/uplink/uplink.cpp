#include "uplink.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <set>

#include "log.h"
#include "uplink_store.h"

namespace {

constexpr std::size_t kLiveWindow = 256;    // live rows handed out, not acknowledged yet
constexpr std::size_t kBacklogWindow = 32;  // the same for the backlog
constexpr std::size_t kAuditQueueLimit = 1000;
constexpr std::uint64_t kRefusalsAuditedPerMinute = 10;  // per device, one by one
constexpr const char* kUnknownDevices = "+";             // refusals for names that are none
constexpr int kPendingControlsLimit = 8;                 // remote controls waiting per device
constexpr std::size_t kResultsWaitingLimit = 100;
constexpr auto kStatusInterval = std::chrono::seconds(10);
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

std::string NowText() { return Rfc3339Local(static_cast<std::int64_t>(std::time(nullptr))); }

}  // namespace

struct Uplink::Shared {
  std::mutex m;
  std::condition_variable cv;
  // From the loop to the thread.
  bool stop = false;
  std::uint64_t generation = 0;  ///< the connection up now, 0 while down
  std::vector<std::int64_t> acked;
  bool committed = false;
  std::deque<AuditJob> audits;
  std::uint64_t audits_dropped = 0;
  // From the thread to the loop.
  std::deque<Outgoing> out;
  std::map<std::uint32_t, std::uint64_t> lost_totals;
  bool lost_changed = false;
  std::atomic<std::int64_t> forwarded_through{0};
  std::uint64_t commits = 1;                   ///< NoteCommitted calls, from 1
  std::atomic<std::uint64_t> caught_up_at{0};  ///< `commits` when the thread last caught up
};

Uplink::Uplink(MqttSettings settings, std::string password, std::string history_path,
               std::vector<Device> devices, Reporter report)
    : settings_(std::move(settings)),
      history_path_(std::move(history_path)),
      report_(std::move(report)),
      refusals_(kRefusalsAuditedPerMinute),
      shared_(std::make_unique<Shared>()),
      worker_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  for (Device& d : devices) devices_.push_back(DeviceState{std::move(d), {}, true, {}, 0});
  MqttClient::Handlers handlers;
  handlers.connected = [this] { OnConnected(); };
  handlers.lost = [this](const std::string& why) { OnLost(why); };
  handlers.acknowledged = [this](int mid) { OnAcknowledged(mid); };
  handlers.message = [this](const std::string& topic, const char* payload, std::size_t len) {
    OnMessage(topic, payload, len);
  };
  client_ = std::make_unique<MqttClient>(settings_, std::move(password), std::move(handlers));
}

Uplink::~Uplink() {
  Stop();
  if (worker_fd_ >= 0) close(worker_fd_);
}

bool Uplink::Start(std::string& error) {
  if (worker_fd_ < 0 || client_->StarterFd() < 0) {
    error = "MQTT: cannot make an event descriptor";
    return false;
  }
  store_ = UplinkStore::Open(history_path_.empty() ? ":memory:" : history_path_,
                             settings_.BrokerKey(), error);
  if (!store_ && !history_path_.empty()) return false;
  if (store_) shared_->forwarded_through.store(store_->ForwardedThrough());
  if (store_ && !store_->AuditEndQueued(
                    NowText(), "interrupted: the host ended before the outcome was known", error)) {
    report_("MQTT uplink: " + error);
  }
  std::map<std::uint32_t, std::uint64_t> totals;
  if (store_ && store_->LostTotals(totals, error)) {
    std::uint64_t all = 0;
    for (const auto& entry : totals) all += entry.second;
    for (DeviceState& d : devices_) d.status.unforwarded_deleted = all;
  }
  error.clear();
  worker_ = std::thread([this] { WorkerMain(); });
  return true;
}

std::int64_t Uplink::ForwardedThrough() const { return shared_->forwarded_through.load(); }

bool Uplink::CaughtUp() const {
  std::lock_guard<std::mutex> lock(shared_->m);
  return client_->Connected() && shared_->caught_up_at.load() == shared_->commits;
}

Uplink::DeviceState* Uplink::FindDevice(const std::string& name) {
  for (DeviceState& d : devices_) {
    if (d.device.name == name) return &d;
  }
  return nullptr;
}

Uplink::Clock::time_point Uplink::Tick(Clock::time_point now) {
  SummariseRefusals(refusals_.TakeEnded(now));
  Clock::time_point next = client_->Tick(now);
  if (const auto end = refusals_.NextEnd()) next = std::min(next, *end);
  if (client_->Connected()) {
    for (DeviceState& d : devices_) {
      if (d.dirty && now - d.last_sent >= kStatusInterval) PublishStatus(d, now);
    }
  }
  return next;
}

void Uplink::NoteCommitted() {
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->committed = true;
    ++shared_->commits;
  }
  shared_->cv.notify_one();
}

void Uplink::NoteRound(const std::string& device, bool completed, std::int64_t when) {
  DeviceState* d = FindDevice(device);
  if (d == nullptr) return;
  const bool changed = d->status.answering != completed || d->status.rounds_completed == 0;
  d->status.answering = completed;
  if (completed) {
    ++d->status.rounds_completed;
    d->status.last_completed = Rfc3339Local(when);
  } else {
    ++d->status.rounds_abandoned;
  }
  d->dirty = true;
  if (changed && client_->Connected()) PublishStatus(*d, Clock::now());
}

void Uplink::PublishStatus(DeviceState& d, Clock::time_point now) {
  if (client_->Publish(topics::DeviceStatus(settings_.topic_prefix, d.device.name),
                       DeviceStatusPayload(d.status), 1, true, nullptr)) {
    d.dirty = false;
    d.last_sent = now;
  }
}

void Uplink::OnConnected() {
  ++generation_;
  rows_in_flight_.clear();
  report_("MQTT: connected to " + settings_.BrokerKey() + " as \"" + settings_.client_id +
          "\", topics under " + settings_.topic_prefix + "/");
  problems_reported_.clear();
  client_->Publish(topics::HostStatus(settings_.topic_prefix), kOnline, 1, true, nullptr);
  client_->Subscribe(topics::ControlRequests(settings_.topic_prefix), 1);
  const auto now = Clock::now();
  for (DeviceState& d : devices_) PublishStatus(d, now);
  while (!results_waiting_.empty()) {
    const std::string& entry = results_waiting_.front();
    const auto cut = entry.find('\n');
    client_->Publish(entry.substr(0, cut), entry.substr(cut + 1), 1, false, nullptr);
    results_waiting_.pop_front();
  }
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->generation = generation_;
    shared_->out.clear();
  }
  shared_->cv.notify_one();
}

void Uplink::OnLost(const std::string& why) {
  rows_in_flight_.clear();
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->generation = 0;
    shared_->out.clear();
  }
  shared_->cv.notify_one();
  // One message per kind of trouble, not one per attempt.
  if (problems_reported_.size() >= 32 || !problems_reported_.insert(why).second) return;
  report_("MQTT broker " + settings_.BrokerKey() + ": " + why +
          "; polling and history carry on, retrying with back-off");
}

void Uplink::OnAcknowledged(int mid) {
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

void Uplink::OnWorkerReady() {
  Drain(worker_fd_);
  std::deque<Outgoing> out;
  std::map<std::uint32_t, std::uint64_t> lost;
  bool lost_changed = false;
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    out.swap(shared_->out);
    if (shared_->lost_changed) {
      lost = shared_->lost_totals;
      lost_changed = true;
      shared_->lost_changed = false;
    }
  }
  if (lost_changed) {
    std::uint64_t all = 0;
    for (const auto& entry : lost) all += entry.second;
    for (DeviceState& d : devices_) {
      const std::uint64_t n = all;
      if (n != d.status.unforwarded_deleted) {
        d.status.unforwarded_deleted = n;
        d.dirty = true;
        if (client_->Connected()) PublishStatus(d, Clock::now());
      }
    }
  }
  for (Outgoing& o : out) {
    if (o.generation != generation_ || !client_->Connected()) continue;  // resent on reconnect
    int mid = 0;
    if (!client_->Publish(o.topic, o.payload, settings_.qos, false, &mid)) continue;
    if (settings_.qos == 0) {  // nothing to wait for
      std::lock_guard<std::mutex> lock(shared_->m);
      shared_->acked.push_back(o.row);
    } else {
      rows_in_flight_[mid] = o.row;
    }
  }
  if (settings_.qos == 0) shared_->cv.notify_one();
}

void Uplink::OnMessage(const std::string& topic, const char* payload, std::size_t len) {
  // The audit keeps a message whole, up to the bound on a request.
  const std::string text(payload != nullptr ? payload : "",
                         payload != nullptr ? std::min(len, kMaxControlMessage) : 0);
  const auto device_name = topics::DeviceOfControlRequest(settings_.topic_prefix, topic);
  if (!device_name) return;  // only control requests are subscribed to
  DeviceState* d = FindDevice(*device_name);
  RemoteRequest request;
  std::string reason;
  if (d == nullptr) {
    AcceptRemoteRequest(payload, len, {}, request, reason);
    return Refuse(topic, *device_name, text, request.id_json, "no device of that name");
  }
  if (!AcceptRemoteRequest(payload, len, d->device.allowed, request, reason)) {
    if (len > kMaxControlMessage) {
      reason += " (" + std::to_string(len) + " bytes; the audit keeps the first " +
                std::to_string(kMaxControlMessage) + ")";
    }
    return Refuse(topic, *device_name, text, request.id_json, reason);
  }
  if (d->pending_controls >= kPendingControlsLimit) {
    return Refuse(topic, *device_name, text, request.id_json,
                  "too many remote controls are waiting for this device");
  }
  if (!control_sink_) {
    return Refuse(topic, *device_name, text, request.id_json, "controls cannot be queued");
  }
  const std::uint64_t key = next_audit_key_++;
  AuditJob received{key, false, NowText(), topic, text, *device_name, "queued", {}, std::nullopt};
  Audit(std::move(received));
  const std::string device = *device_name;
  waiting_[key] = Waiting{device, request.id_json};
  ++d->pending_controls;
  ControlDone done = [this, key](int result, const std::string& outcome, const std::string& what) {
    ControlEnded(key, result, outcome, what);
  };
  if (!control_sink_(device, ControlRequest{request.code, request.request_json}, done)) {
    ControlEnded(key, 3, "refused", "the device's line cannot take it");
  }
}

void Uplink::ControlEnded(std::uint64_t key, int result, const std::string& outcome,
                          const std::string& text) {
  const auto found = waiting_.find(key);
  if (found == waiting_.end()) return;  // ended already (a stop)
  const Waiting w = std::move(found->second);
  waiting_.erase(found);
  if (DeviceState* state = FindDevice(w.device)) --state->pending_controls;
  const std::string reason = result == 1 ? std::string() : EscapeText(text);
  Audit(AuditJob{key, true, NowText(), {}, {}, w.device, outcome, reason, result});
  PublishResult(w.device, w.id_json, result, reason);
}

// A flood of refusals is kept, and logged, only so far each minute; the rest are counted.
void Uplink::Refuse(const std::string& topic, const std::string& device, const std::string& text,
                    const std::string& id_json, const std::string& reason) {
  const std::string source = FindDevice(device) != nullptr ? device : kUnknownDevices;
  const RefusalLimiter::Decision decision = refusals_.Note(source, Clock::now());
  if (decision.log) {
    report_("MQTT: refused a remote control on " + EscapeText(topic) + ": " + reason);
  }
  if (decision.audit) {
    Audit(AuditJob{next_audit_key_++, false, NowText(), topic, text, device, "refused", reason, 3});
  }
  PublishResult(device, id_json, 3, reason);
}

void Uplink::SummariseRefusals(const std::vector<RefusalLimiter::Summary>& ended) {
  for (const RefusalLimiter::Summary& s : ended) {
    const std::string topic = topics::ControlRequest(settings_.topic_prefix, s.source);
    const std::string shown = EscapeText(topic);
    if (s.not_logged > 0) {
      report_("MQTT: refused " + std::to_string(s.not_logged) + " more remote controls on " +
              shown + " since the line before");
    }
    if (s.not_audited > 0) {
      Audit(AuditJob{next_audit_key_++,
                     false,
                     NowText(),
                     topic,
                     {},
                     s.source,
                     "refused",
                     std::to_string(s.not_audited) + " more refused requests from " + shown,
                     3});
    }
  }
}

void Uplink::PublishResult(const std::string& device, const std::string& id_json, int result,
                           const std::string& reason) {
  const std::string topic = topics::ControlResult(settings_.topic_prefix, device);
  const std::string payload = ControlResultPayload(id_json, result, NowText(), reason);
  if (client_->Publish(topic, payload, 1, false, nullptr)) return;
  if (results_waiting_.size() >= kResultsWaitingLimit) results_waiting_.pop_front();
  results_waiting_.push_back(topic + "\n" + payload);
}

void Uplink::Audit(AuditJob job) {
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

void Uplink::Stop() {
  // What a stop leaves undone is said so, in the audit and to whoever asked.
  SummariseRefusals(refusals_.TakeAll());
  while (!waiting_.empty()) {
    ControlEnded(waiting_.begin()->first, -1, "interrupted",
                 "interrupted: the host was stopped before the device had it");
  }
  if (client_ && client_->Connected()) {
    for (DeviceState& d : devices_) {
      if (d.dirty) PublishStatus(d, Clock::now());
    }
  }
  if (client_ && client_->GetState() != MqttClient::State::kStopped) {
    client_->Stop(topics::HostStatus(settings_.topic_prefix), kOffline,
                  std::chrono::milliseconds(1000));
  }
  if (worker_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(shared_->m);
      shared_->stop = true;
      shared_->generation = 0;
    }
    shared_->cv.notify_one();
    worker_.join();
  }
}

// The uplink's thread: the only user of store_ once started.
void Uplink::WorkerMain() {
  std::uint64_t generation = 0;
  std::int64_t live_start = 0, live_pos = 0, backlog_pos = 0;
  std::set<std::int64_t> in_flight;
  double tokens = 0;
  auto refilled = Clock::now();
  std::map<std::uint64_t, std::int64_t> audit_ids;  // the loop's key -> audit row
  std::set<std::int64_t> damaged_reported;
  std::set<std::int64_t> pending_acks;  // acknowledged, not yet in the cursor's tables
  auto acks_written = Clock::now();
  std::map<std::uint32_t, regmap::RecordValues> values;  // by data_id, for devices with a map
  for (const DeviceState& d : devices_) {
    if (d.device.map) values.emplace(d.device.data_id, regmap::RecordValues(d.device.map));
  }
  const double rate = settings_.backlog_rate;
  const auto note = [this](const std::string& error) { report_("MQTT uplink: " + error); };
  // The cursor passed `lost` rows retention had deleted before they went out; their count
  // was committed with the cursor, so it is announced only now and never again for them:
  // in the status at once, on standard error at most every kLostReportInterval (and at
  // `last`, the stop).
  std::uint64_t lost_unreported = 0;
  std::optional<Clock::time_point> lost_reported_at;
  const auto announce_lost = [&](std::uint64_t lost, bool last) {
    if (lost > 0) {
      std::map<std::uint32_t, std::uint64_t> totals;
      std::string error;
      if (store_->LostTotals(totals, error)) {
        std::lock_guard<std::mutex> guard(shared_->m);
        shared_->lost_totals = totals;
        shared_->lost_changed = true;
        Signal(worker_fd_);
      } else {
        note(error);
      }
    }
    lost_unreported += lost;
    const auto now = Clock::now();
    if (lost_unreported == 0 ||
        (!last && lost_reported_at && now - *lost_reported_at < kLostReportInterval)) {
      return;
    }
    report_("history retention deleted " + std::to_string(lost_unreported) +
            " records the broker had not acknowledged yet; they are lost to the uplink");
    lost_unreported = 0;
    lost_reported_at = now;
  };
  std::unique_lock<std::mutex> lock(shared_->m);
  for (;;) {
    const bool backlog_left = generation != 0 && backlog_pos + 1 < live_start;
    const auto wait =
        backlog_left
            ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate))
            : std::chrono::duration_cast<Clock::duration>(kIdleWake);
    if (!shared_->stop && !shared_->committed && shared_->acked.empty() &&
        shared_->audits.empty() && shared_->generation == generation) {
      shared_->cv.wait_for(lock, wait);
    }
    const bool stopping = shared_->stop;
    const std::uint64_t commits_seen = shared_->commits;
    std::vector<std::int64_t> acked;
    acked.swap(shared_->acked);
    std::deque<AuditJob> audits;
    audits.swap(shared_->audits);
    shared_->committed = false;
    const std::uint64_t now_generation = shared_->generation;
    const std::uint64_t dropped = shared_->audits_dropped;
    shared_->audits_dropped = 0;
    lock.unlock();

    std::string error;
    if (dropped > 0) note(std::to_string(dropped) + " remote requests came too fast to audit");
    for (AuditJob& job : audits) {
      if (!store_) break;
      if (!job.finish) {
        std::int64_t id = 0;
        if (store_->AuditReceived(job.time, job.topic, job.text, job.device, job.outcome,
                                  job.reason, job.result, id, error)) {
          if (!job.result) audit_ids[job.key] = id;
        } else {
          note(error);
        }
      } else if (const auto found = audit_ids.find(job.key); found != audit_ids.end()) {
        if (!store_->AuditFinished(found->second, job.time, job.outcome, job.result.value_or(-1),
                                   job.reason, error)) {
          note(error);
        }
        audit_ids.erase(found);
      }
    }
    if (generation != now_generation) {
      shared_->caught_up_at.store(0);
      generation = now_generation;
      in_flight.clear();
      if (generation != 0 && store_) {
        std::int64_t last = 0;
        if (!store_->LastRow(last, error)) note(error);
        live_start = last + 1;
        live_pos = last;
        backlog_pos = store_->ForwardedThrough();
        tokens = std::min(rate, static_cast<double>(kBacklogWindow));
        refilled = Clock::now();
      }
    }
    for (const std::int64_t row : acked) in_flight.erase(row);
    // The cursor is written in groups, at most once a second: each write is a synchronous
    // commit. A kill loses at most that second's acknowledgements, whose rows go again.
    pending_acks.insert(acked.begin(), acked.end());
    const auto now_ack = Clock::now();
    if (store_ && !pending_acks.empty() &&
        (stopping || pending_acks.size() >= kAckGroup || now_ack - acks_written >= kAckInterval)) {
      const std::vector<std::int64_t> rows(pending_acks.begin(), pending_acks.end());
      std::uint64_t lost = 0;
      if (store_->NoteAcknowledged(rows, lost, error)) {
        shared_->forwarded_through.store(store_->ForwardedThrough());
        pending_acks.clear();
        announce_lost(lost, stopping);
      } else {
        note(error);
      }
      acks_written = now_ack;
    }
    announce_lost(0, stopping);  // what was held back, once its time has come
    if (stopping) break;
    if (generation == 0 || !store_ || history_path_.empty()) {
      lock.lock();
      continue;
    }

    std::deque<Outgoing> ready;
    std::vector<std::int64_t> skipped;
    const auto prepare = [&](const std::vector<OutboxRow>& rows, bool replayed, std::int64_t& pos) {
      for (const OutboxRow& row : rows) {
        pos = row.id;
        if (store_->AckedAbove().count(row.id) != 0 || pending_acks.count(row.id) != 0) {
          continue;  // went out already (before a restart or a reconnection)
        }
        if (!row.damage.empty()) {
          if (damaged_reported.insert(row.id).second) {
            note("history row " + std::to_string(row.id) + " cannot be sent: " + row.damage);
          }
          skipped.push_back(row.id);
          continue;
        }
        UplinkRecord record;
        record.history_id = store_->HistoryId();
        record.row = row.id;
        record.data_id = row.data_id;
        record.time = Rfc3339Local(row.unix_time);
        if (record.time.empty()) record.time = row.time;
        record.bytes = row.bytes;
        record.replayed = replayed;
        if (const auto map = values.find(row.data_id); map != values.end()) {
          if (map->second.Decode(row.record_id, row.bytes.data(), row.bytes.size())) {
            record.values_json = map->second.Json();
          }
        }
        std::string device = "data-" + std::to_string(row.data_id);
        for (const DeviceState& d : devices_) {
          if (d.device.data_id == row.data_id) device = d.device.name;
        }
        ready.push_back(Outgoing{generation, row.id, topics::Record(settings_.topic_prefix, device),
                                 RecordPayload(record)});
        in_flight.insert(row.id);
      }
    };
    std::vector<OutboxRow> rows;
    const auto live_count =
        static_cast<std::size_t>(std::distance(in_flight.lower_bound(live_start), in_flight.end()));
    if (live_count < kLiveWindow &&
        store_->ReadRows(live_pos, INT64_MAX, kLiveWindow - live_count, rows, error)) {
      prepare(rows, false, live_pos);
    } else if (!error.empty()) {
      note(error);
    }
    const auto now = Clock::now();
    tokens = std::min(tokens + rate * std::chrono::duration<double>(now - refilled).count(),
                      std::max(1.0, std::min(rate, static_cast<double>(kBacklogWindow))));
    refilled = now;
    const std::size_t backlog_count = in_flight.size() - std::min(in_flight.size(), live_count);
    const auto allowance = static_cast<std::size_t>(tokens);
    if (backlog_pos + 1 < live_start && backlog_count < kBacklogWindow && allowance > 0) {
      const std::size_t n = std::min(allowance, kBacklogWindow - backlog_count);
      if (store_->ReadRows(backlog_pos, live_start, n, rows, error)) {
        const std::size_t before = ready.size();
        prepare(rows, true, backlog_pos);
        tokens -= static_cast<double>(ready.size() - before);
        if (rows.size() < n) backlog_pos = std::max(backlog_pos, live_start - 1);
      } else {
        note(error);
      }
    }
    if (!skipped.empty()) {
      std::uint64_t lost = 0;
      if (store_->NoteAcknowledged(skipped, lost, error)) {
        shared_->forwarded_through.store(store_->ForwardedThrough());
        announce_lost(lost, false);
      } else {
        note(error);
      }
    }
    const bool caught_up = ready.empty() && in_flight.empty() && backlog_pos + 1 >= live_start;
    shared_->caught_up_at.store(caught_up ? commits_seen : 0);
    lock.lock();
    if (!ready.empty() && shared_->generation == generation) {
      for (Outgoing& o : ready) shared_->out.push_back(std::move(o));
      Signal(worker_fd_);
    }
  }
}
