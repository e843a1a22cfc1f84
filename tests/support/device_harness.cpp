/*
 * Drives the device through whole poll rounds without a real line. RunRound takes the last frame
 * from the recording port, lets the scripted peer answer it and feeds the answer back until the
 * controller has a new record. The probe logs its calls before passing them to the driver.
 */
#include "device_harness.h"

#include <json/reader.h>

#include <stdexcept>

void Tq8031Probe::Reset() {
  ++resets;
  if (log != nullptr) log->push_back("Reset");
  Mirvane_tq8031::Reset();
}

void Tq8031Probe::RunCheckThreshold() {
  if (log != nullptr) log->push_back("RunCheckThreshold");
  Mirvane_tq8031::RunCheckThreshold();
}

Bytes Tq8031Probe::Record() const {
  // Copies the record's memory as it lies, padding included, so offsets here are those of the
  // struct.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&data_);
  return Bytes(bytes, bytes + sizeof(data_));
}

DeviceHarness::DeviceHarness() { device->AttachPort(port); }
DeviceHarness::~DeviceHarness() = default;

bool DeviceHarness::Configure(unsigned int data_id, const std::string& config_json) {
  return device->Init(controller, data_id, ParseJson(config_json));
}

bool DeviceHarness::Feed(const Bytes& bytes) {
  Bytes copy = bytes;  // process takes a mutable pointer
  return device->process(copy.data(), static_cast<unsigned int>(copy.size()));
}

bool DeviceHarness::RunRound(const ScriptedPeer& peer) {
  // Earlier rounds may have published already, so the end of this one shows as growth over this
  // count.
  const std::size_t published_before = controller->published.size();
  device->RefreshStatus();
  // The cap ends a round that never publishes, which then counts as failed.
  for (int exchange = 0; exchange < 100; ++exchange) {
    const Bytes answer = peer.Answer(port->Last());
    if (answer.empty() || !Feed(answer)) return false;
    if (controller->published.size() > published_before) return true;
  }
  return false;
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::Reader reader;
  if (!reader.parse(text, value)) throw std::invalid_argument("bad JSON in test: " + text);
  return value;
}
