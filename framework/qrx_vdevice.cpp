/*
 * Gives devices their common configuration path and their link to the controller. Both Init and
 * InitV store the identifier and then run the virtual InitSetting through RunInitSetting. Records,
 * history and checks are forwarded to the controller, which is held only weakly, so these calls
 * give false once it is gone. The channel and control methods are plain defaults for a derived
 * device to override.
 */
#include "qrx_vdevice.h"

#include <json/value.h>

QRXVDevice::QRXVDevice() = default;
QRXVDevice::~QRXVDevice() = default;

void QRXVDevice::Reset() {}

// Unlike Init, this path does not set controller_; the child gets only a parent pointer, which is
// not owning, so the parent must outlive its use.
bool QRXVDevice::InitV(QRXVDevice* parent, unsigned int data_id, const Json::Value& config) {
  parent_ = parent;
  data_id_ = data_id;
  return RunInitSetting(config);
}

bool QRXVDevice::Init(std::weak_ptr<QRXController> controller, unsigned int data_id,
                      const Json::Value& config) {
  controller_ = std::move(controller);
  // Stored before InitSetting runs, since a device may copy the identifier into its record there.
  data_id_ = data_id;
  return RunInitSetting(config);
}

bool QRXVDevice::RunInitSetting(const Json::Value& config) {
  // Clearing first keeps the reason of an earlier failure from surviving a good configuration.
  config_error_.clear();
  try {
    if (InitSetting(config)) return true;
    // Reached only when InitSetting returned false; this text replaces a reason the device may
    // have written to config_error_ itself.
    config_error_ = "the device refused its configuration";
  } catch (const std::exception& e) {
    // A device may raise on a configuration it cannot read (a member holding an
    // array where a text is expected, say): that is a bad configuration, not a crash.
    config_error_ = std::string("the device cannot read its configuration: ") + e.what();
  }
  return false;
}

bool QRXVDevice::InitSetting(const Json::Value& /*config*/) { return true; }

bool QRXVDevice::IsSupportDevice(const std::string& device_type) const {
  return device_type == device_type_;
}

bool QRXVDevice::SendSP(int record_id, const unsigned char* bytes, unsigned int len, bool flag) {
  // The locked pointer keeps the controller alive until PublishRecord returns, even if its other
  // owners let go meanwhile.
  auto controller = controller_.lock();
  return controller && controller->PublishRecord(*this, record_id, bytes, len, flag);
}

bool QRXVDevice::SendDelayData(int /*delay_ms*/) { return false; }
bool QRXVDevice::SendDoData(int /*channel*/, char /*value*/) { return false; }
int QRXVDevice::ReadDi(int /*channel*/) { return -1; }
float QRXVDevice::ReadAi(int /*channel*/) { return 0.0f; }
float QRXVDevice::Get_SP_Value(unsigned int index, const std::string& name) {
  return Get_Value(index, name);
}

int QRXVDevice::DeviceIoControl(int /*code*/, const void* /*in*/, int /*in_len*/, void* /*out*/,
                                int /*out_len*/, int& /*ret_len*/) {
  return -2;  // no control requests for a plain device
}

bool QRXVDevice::CheckAOReport(const std::string& name, float value) {
  auto controller = controller_.lock();
  return controller && controller->CheckAOReport(*this, name, value);
}

bool QRXVDevice::CheckThreshold(const std::string& name, const std::string& rule,
                                const float& value, int level) {
  auto controller = controller_.lock();
  return controller && controller->CheckThreshold(*this, name, rule, value, level);
}

bool QRXVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
  auto controller = controller_.lock();
  return controller && controller->CheckBatchThreshold(*this, rules);
}

bool QRXVDevice::SaveDeviceHistory(const unsigned char* bytes, unsigned int len) {
  auto controller = controller_.lock();
  return controller && controller->StoreHistory(*this, bytes, len);
}
