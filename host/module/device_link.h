// A device's own controller: it passes everything on to the host's controller and tells the
// poll loop when this device publishes a record, which is how the loop learns that the
// device's round is complete.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qrx_controller.h"

class DeviceLink : public QRXController {
 public:
  /// `controller` outlives the link.
  explicit DeviceLink(QRXController& controller) : controller_(controller) {}

  /// Called after each record the device publishes (before its history entry).
  void OnPublish(std::function<void()> hook) { on_publish_ = std::move(hook); }

  bool PublishRecord(QRXVDevice& device, int record_id, const unsigned char* bytes,
                     unsigned int len, bool flag) override;
  bool StoreHistory(QRXVDevice& device, const unsigned char* bytes, unsigned int len) override;
  bool CheckAOReport(QRXVDevice& device, const std::string& name, float value) override;
  bool CheckThreshold(QRXVDevice& device, const std::string& name, const std::string& rule,
                      float value, int level) override;
  bool CheckBatchThreshold(QRXVDevice& device, const std::vector<rule_value>& rules) override;

 private:
  QRXController& controller_;
  std::function<void()> on_publish_;
};
