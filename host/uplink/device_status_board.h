// The devices' retained status on MQTT: their rounds as the loop tells them and the
// rows retention deleted before they went out. A change of answering goes out at
// once, the rest at most every few seconds. The event loop thread's only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "mqtt_client.h"
#include "uplink_device.h"
#include "uplink_payload.h"

class DeviceStatusBoard {
 public:
  using Clock = std::chrono::steady_clock;

  /// Publishes on `client`, which outlives the board.
  DeviceStatusBoard(std::string topic_prefix, MqttClient& client,
                    const std::vector<UplinkDevice>& devices);

  /// A round of `device` ended (`when`: seconds since the epoch).
  void NoteRound(const std::string& device, bool completed, std::int64_t when);
  /// Rows retention deleted before they went out, for the whole history: each device's
  /// status says the same count.
  void NoteUnforwardedDeleted(std::uint64_t total);
  /// Changed statuses whose interval has passed (a tick).
  void PublishDue(Clock::time_point now);
  /// Every status (a connection).
  void PublishAll(Clock::time_point now);
  /// Every changed status, due or not (a stop).
  void PublishChanged(Clock::time_point now);

 private:
  struct Entry {
    std::string name;
    DeviceStatus status;
    bool dirty = true;  ///< changed since it last went out
    Clock::time_point last_sent{};
  };

  Entry* Find(const std::string& name);
  void Publish(Entry& e, Clock::time_point now);

  std::string prefix_;
  MqttClient& client_;
  std::vector<Entry> entries_;
};
