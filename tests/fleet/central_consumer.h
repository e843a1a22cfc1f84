// A consumer on the central broker as a monitoring system runs one: a fixed client id
// and a persistent session (clean session off), subscribed once at QoS 1, reconnecting
// by itself when the broker goes away. It keeps every message and whether the broker
// still held its session at each connection.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

struct Delivered {
  std::string topic, payload;
};

class CentralConsumer {
 public:
  explicit CentralConsumer(const std::string& client_id);
  ~CentralConsumer();
  CentralConsumer(const CentralConsumer&) = delete;
  CentralConsumer& operator=(const CentralConsumer&) = delete;

  /// Connects to 127.0.0.1:`port` and subscribes to `topic` once, waiting for the SUBACK;
  /// later connections rely on the broker keeping the subscription.
  bool Start(int port, const std::string& topic, std::string& error);
  void Stop();

  std::vector<Delivered> Messages();
  /// The session-present flag of each CONNACK, in order.
  std::vector<bool> SessionsPresent();

 private:
  static void OnConnect(mosquitto*, void*, int, int);
  static void OnMessage(mosquitto*, void*, const mosquitto_message*);
  static void OnSubscribe(mosquitto*, void*, int, int, const int*);
  mosquitto* mosq_ = nullptr;
  std::mutex m_;
  std::vector<Delivered> messages_;
  std::vector<bool> sessions_present_;
  bool subscribed_ = false;
  bool running_ = false;
};
