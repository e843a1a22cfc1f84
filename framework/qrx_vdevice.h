// The host's device: publishing, history, threshold checks and configuration.
#pragma once

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qrx_controller.h"
#include "rule_value.h"
#include "vdevice_interface.h"

class QRXVDevice : public VDeviceInterface, public std::enable_shared_from_this<QRXVDevice> {
 public:
  QRXVDevice();
  virtual ~QRXVDevice();

  /// Ends the exchange in progress.
  virtual void Reset();
  /// Configures a child device under `parent`.
  virtual bool InitV(QRXVDevice* parent, unsigned int data_id, const Json::Value& config);
  /// Attaches the controller, sets the data identifier and configures the device.
  /// Never throws: a configuration the device refuses gives false and ConfigError().
  virtual bool Init(std::weak_ptr<QRXController> controller, unsigned int data_id,
                    const Json::Value& config);
  virtual bool InitSetting(const Json::Value& config);
  virtual bool IsSupportDevice(const std::string& device_type) const;
  virtual std::shared_ptr<QRXVDevice> GetChildVDevice(unsigned int /*index*/) { return {}; }
  virtual std::vector<std::shared_ptr<QRXVDevice>> GetAllChildVDevices() { return {}; }
  /// Hands a record to the controller under `record_id`.
  virtual bool SendSP(int record_id, const unsigned char* bytes, unsigned int len, bool flag);
  virtual bool SendDelayData(int delay_ms);
  virtual bool SendDoData(int channel, char value);
  virtual int ReadDi(int channel);
  virtual float ReadAi(int channel);
  virtual float Get_SP_Value(unsigned int index, const std::string& name);

  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                      int& ret_len) override;

  bool CheckAOReport(const std::string& name, float value);
  bool CheckThreshold(const std::string& name, const std::string& rule, const float& value,
                      int level);
  bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
  bool SaveDeviceHistory(const unsigned char* bytes, unsigned int len);

  /// Why the last Init failed; empty after a good one.
  const std::string& ConfigError() const { return config_error_; }
  bool DataValid() const { return data_valid_; }
  std::int16_t CommState() const { return comm_state_; }
  bool ReportPending() const { return report_pending_; }
  const boost::posix_time::ptime& LastUpdate() const { return last_update_; }
  QRXVDevice* Parent() const { return parent_; }

 protected:
  /// Runs the device's InitSetting, turning what it throws into ConfigError().
  bool RunInitSetting(const Json::Value& config);

  std::map<std::string, int> signal_levels_;
  std::map<std::string, float> signal_values_;
  bool data_valid_ = false;
  boost::posix_time::ptime last_update_;
  std::int16_t comm_state_ = 0;
  bool report_pending_ = false;
  std::vector<std::string> ao_names_;
  std::map<std::string, float> ao_values_;
  std::vector<rule_value> batch_rules_;

  std::weak_ptr<QRXController> controller_;
  QRXVDevice* parent_ = nullptr;
  std::string config_error_;
};
