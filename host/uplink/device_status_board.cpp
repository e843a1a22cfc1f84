/*
 * Holds one status per device, in the order given at construction, and sends each as a retained
 * message at QoS 1. The Note calls update an entry and mark it dirty, and send it at once when the
 * change matters and the client is connected. What stays dirty goes out through PublishDue, once
 * the entry's interval has passed, or through PublishChanged. PublishAll sends even the unchanged.
 */
#include "device_status_board.h"

#include "record_format.h"

namespace {

constexpr auto kStatusInterval = std::chrono::seconds(10);

}  // namespace

DeviceStatusBoard::DeviceStatusBoard(std::string topic_prefix, MqttClient& client,
                                     const std::vector<UplinkDevice>& devices)
    : prefix_(std::move(topic_prefix)), client_(client) {
  for (const UplinkDevice& d : devices) entries_.push_back(Entry{d.name, {}, true, {}});
}

DeviceStatusBoard::Entry* DeviceStatusBoard::Find(const std::string& name) {
  for (Entry& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

void DeviceStatusBoard::NoteRound(const std::string& device, bool completed, std::int64_t when) {
  Entry* e = Find(device);
  if (e == nullptr) return;
  // Compared before the counters move: until a first round has completed, even a further abandoned
  // round counts as a change.
  const bool changed = e->status.answering != completed || e->status.rounds_completed == 0;
  e->status.answering = completed;
  if (completed) {
    ++e->status.rounds_completed;
    e->status.last_completed = LocalTimeText(static_cast<std::time_t>(when));
  } else {
    ++e->status.rounds_abandoned;
  }
  e->dirty = true;
  if (changed && client_.Connected()) Publish(*e, Clock::now());
}

void DeviceStatusBoard::NoteUnforwardedDeleted(std::uint64_t total) {
  for (Entry& e : entries_) {
    if (total == e.status.unforwarded_deleted) continue;
    e.status.unforwarded_deleted = total;
    e.dirty = true;
    if (client_.Connected()) Publish(e, Clock::now());
  }
}

void DeviceStatusBoard::PublishDue(Clock::time_point now) {
  if (!client_.Connected()) return;
  for (Entry& e : entries_) {
    if (e.dirty && now - e.last_sent >= kStatusInterval) Publish(e, now);
  }
}

void DeviceStatusBoard::PublishAll(Clock::time_point now) {
  for (Entry& e : entries_) Publish(e, now);
}

void DeviceStatusBoard::PublishChanged(Clock::time_point now) {
  if (!client_.Connected()) return;
  for (Entry& e : entries_) {
    if (e.dirty) Publish(e, now);
  }
}

void DeviceStatusBoard::Publish(Entry& e, Clock::time_point now) {
  if (client_.Publish(topics::DeviceStatus(prefix_, e.name), DeviceStatusPayload(e.status), 1, true,
                      nullptr)) {
    // The interval starts again when the client takes the message; a refused one leaves the entry
    // dirty for a later call.
    e.dirty = false;
    e.last_sent = now;
  }
}
