/*
 * Runs a libmosquitto client whose network thread fills in results while the test's thread starts
 * it, stops it and reads them. The static callbacks get their object back through the user pointer
 * given at creation. What they write is guarded by one mutex, and readers receive copies; the
 * running flag belongs to the calling thread alone.
 */
#include "central_consumer.h"

#include <mosquitto.h>

#include <thread>

CentralConsumer::CentralConsumer(const std::string& client_id) {
  mosquitto_lib_init();
  mosq_ = mosquitto_new(client_id.c_str(), false, this);
  // The variant with flags is needed because the plain connect callback does not pass on the
  // session-present bit.
  mosquitto_connect_with_flags_callback_set(mosq_, &CentralConsumer::OnConnect);
  mosquitto_message_callback_set(mosq_, &CentralConsumer::OnMessage);
  mosquitto_subscribe_callback_set(mosq_, &CentralConsumer::OnSubscribe);
  // Back soon after the broker is: the test waits for what was queued meanwhile.
  mosquitto_reconnect_delay_set(mosq_, 1, 2, false);
}

CentralConsumer::~CentralConsumer() {
  // The network thread must have ended before the handle it works on is destroyed.
  Stop();
  mosquitto_destroy(mosq_);
}

bool CentralConsumer::Start(int port, const std::string& topic, std::string& error) {
  // One deadline covers both the connection attempts and the wait for the SUBACK, so the two share
  // 10 s.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int rc = MOSQ_ERR_UNKNOWN;
  while (std::chrono::steady_clock::now() < end &&
         (rc = mosquitto_connect(mosq_, "127.0.0.1", port, 10)) != MOSQ_ERR_SUCCESS) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    error = std::string("central consumer cannot connect: ") + mosquitto_strerror(rc);
    return false;
  }
  mosquitto_loop_start(mosq_);
  // Set before the SUBACK arrives, so that Stop also ends the thread when Start returns false.
  running_ = true;
  mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
  while (std::chrono::steady_clock::now() < end) {
    {
      // Locked only for the look at the flag; holding it through the sleep would keep OnSubscribe
      // waiting.
      std::lock_guard<std::mutex> lock(m_);
      if (subscribed_) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error = "central consumer: no SUBACK";
  return false;
}

void CentralConsumer::Stop() {
  if (!running_) return;
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, true);
  running_ = false;
}

std::vector<Delivered> CentralConsumer::Messages() {
  std::lock_guard<std::mutex> lock(m_);
  return messages_;
}

std::vector<bool> CentralConsumer::SessionsPresent() {
  std::lock_guard<std::mutex> lock(m_);
  return sessions_present_;
}

void CentralConsumer::OnConnect(mosquitto*, void* self, int rc, int flags) {
  if (rc != 0) return;
  auto* c = static_cast<CentralConsumer*>(self);
  std::lock_guard<std::mutex> lock(c->m_);
  // Bit 0 of the flags is session-present: 1 records true, 0 false. Refused connections have
  // already returned and leave no entry.
  c->sessions_present_.push_back((flags & 1) != 0);
}

void CentralConsumer::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* c = static_cast<CentralConsumer*>(self);
  std::lock_guard<std::mutex> lock(c->m_);
  // Copied by length, as the payload need not end in a null byte and the library frees the message
  // after the callback.
  c->messages_.push_back(
      {m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen)});
}

void CentralConsumer::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* c = static_cast<CentralConsumer*>(self);
  std::lock_guard<std::mutex> lock(c->m_);
  c->subscribed_ = true;
}
