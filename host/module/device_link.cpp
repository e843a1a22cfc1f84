/*
 * Stands between one device and the host's controller: each call goes on with its arguments
 * unchanged and the controller's answer comes back.
 */
#include "device_link.h"

bool DeviceLink::PublishRecord(QRXVDevice& device, int record_id, const unsigned char* bytes,
                               unsigned int len, bool flag) {
  const bool published = controller_.PublishRecord(device, record_id, bytes, len, flag);
  // Runs after the controller has handled the record, and also when it returned false. The test
  // matters because calling an empty std::function throws.
  if (on_publish_) on_publish_();
  return published;
}

bool DeviceLink::StoreHistory(QRXVDevice& device, const unsigned char* bytes, unsigned int len) {
  return controller_.StoreHistory(device, bytes, len);
}

bool DeviceLink::CheckAOReport(QRXVDevice& device, const std::string& name, float value) {
  return controller_.CheckAOReport(device, name, value);
}

bool DeviceLink::CheckThreshold(QRXVDevice& device, const std::string& name,
                                const std::string& rule, float value, int level) {
  return controller_.CheckThreshold(device, name, rule, value, level);
}

bool DeviceLink::CheckBatchThreshold(QRXVDevice& device, const std::vector<rule_value>& rules) {
  return controller_.CheckBatchThreshold(device, rules);
}
