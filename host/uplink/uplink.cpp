#include "uplink.h"

#include <algorithm>

Uplink::Uplink(MqttSettings settings, std::string password, std::string history_path,
               std::vector<Device> devices, Reporter report)
    : settings_(std::move(settings)),
      report_(std::move(report)),
      client_(settings_, std::move(password), Handlers()),
      statuses_(settings_.topic_prefix, client_, devices),
      outbox_(settings_, std::move(history_path), devices, client_, report_),
      remote_(settings_.topic_prefix, client_, devices, report_,
              [this](AuditJob job) { outbox_.Audit(std::move(job)); }) {}

Uplink::~Uplink() { Stop(); }

// The client's callbacks come on the loop thread, from its On* and Tick calls.
MqttClient::Handlers Uplink::Handlers() {
  MqttClient::Handlers handlers;
  handlers.connected = [this] { OnConnected(); };
  handlers.lost = [this](const std::string& why) { OnLost(why); };
  handlers.acknowledged = [this](int mid) { outbox_.OnAcknowledged(mid); };
  handlers.message = [this](const std::string& topic, const char* payload, std::size_t len) {
    remote_.OnMessage(topic, payload, len);
  };
  return handlers;
}

bool Uplink::Start(std::string& error) {
  if (outbox_.WakeFd() < 0 || client_.StarterFd() < 0) {
    error = "MQTT: cannot make an event descriptor";
    return false;
  }
  std::uint64_t lost_so_far = 0;
  if (!outbox_.Start(lost_so_far, error)) return false;
  statuses_.NoteUnforwardedDeleted(lost_so_far);
  return true;
}

Uplink::Clock::time_point Uplink::Tick(Clock::time_point now) {
  remote_.SummariseEndedRefusals(now);
  Clock::time_point next = client_.Tick(now);
  if (const auto end = remote_.NextRefusalSummary()) next = std::min(next, *end);
  statuses_.PublishDue(now);
  return next;
}

void Uplink::OnWorkerReady() {
  Outbox::Delivery delivery = outbox_.TakeDelivery();
  if (delivery.lost_total) statuses_.NoteUnforwardedDeleted(*delivery.lost_total);
  outbox_.PublishRecords(delivery.records);
}

void Uplink::OnConnected() {
  report_("MQTT: connected to " + settings_.BrokerKey() + " as \"" + settings_.client_id +
          "\", topics under " + settings_.topic_prefix + "/");
  problems_reported_.clear();
  client_.Publish(topics::HostStatus(settings_.topic_prefix), kOnline, 1, true, nullptr);
  client_.Subscribe(topics::ControlRequests(settings_.topic_prefix), 1);
  statuses_.PublishAll(Clock::now());
  remote_.PublishWaitingResults();
  outbox_.OnConnected();
}

void Uplink::OnLost(const std::string& why) {
  outbox_.OnLost();
  // One message per kind of trouble, not one per attempt.
  if (problems_reported_.size() >= 32 || !problems_reported_.insert(why).second) return;
  report_("MQTT broker " + settings_.BrokerKey() + ": " + why +
          "; polling and history carry on, retrying with back-off");
}

void Uplink::Stop() {
  remote_.Stop();
  statuses_.PublishChanged(Clock::now());
  if (client_.GetState() != MqttClient::State::kStopped) {
    client_.Stop(topics::HostStatus(settings_.topic_prefix), kOffline,
                 std::chrono::milliseconds(1000));
  }
  outbox_.Stop();
}
