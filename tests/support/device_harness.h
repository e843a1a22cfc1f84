// A driver object wired to a recording port and controller, with its inner state
// opened up for tests.
#pragma once

#include <json/value.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver_internals.h"
#include "recording_controller.h"
#include "recording_port.h"
#include "scripted_peer.h"

/// The driver with its fields visible and Reset/RunCheckThreshold counted.
class Tq8031Probe : public DriverInternals {
 public:
  void Reset() override;
  void RunCheckThreshold() override;

  Bytes Record() const;

  int resets = 0;
  std::vector<std::string>* log = nullptr;
};

struct DeviceHarness {
  DeviceHarness();
  ~DeviceHarness();

  /// Configures through the host's Init: data identifier, then the configuration.
  bool Configure(unsigned int data_id, const std::string& config_json = "{}");
  bool Feed(const Bytes& bytes);
  /// Starts a round and answers every frame with `peer` until the round ends;
  /// returns false when some answer was refused.
  bool RunRound(const ScriptedPeer& peer);

  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
  std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
  std::unique_ptr<Tq8031Probe> device = std::make_unique<Tq8031Probe>();
};

Json::Value ParseJson(const std::string& text);
