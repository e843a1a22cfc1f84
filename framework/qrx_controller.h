// What a device publishes goes to its controller: records, history and the
// results of the host's checks.
#pragma once

#include <string>
#include <vector>

#include "rule_value.h"

class QRXVDevice;

class QRXController {
 public:
  virtual ~QRXController() = default;

  /// A record the device sends (SendSP); `flag` is the caller's last argument.
  virtual bool PublishRecord(QRXVDevice& device, int record_id, const unsigned char* bytes,
                             unsigned int len, bool flag) = 0;
  /// A record the device asks to keep as history.
  virtual bool StoreHistory(QRXVDevice& device, const unsigned char* bytes, unsigned int len) = 0;
  /// True when the analog value must be reported now.
  virtual bool CheckAOReport(QRXVDevice& /*device*/, const std::string& /*name*/, float /*value*/) {
    return false;
  }
  virtual bool CheckThreshold(QRXVDevice& /*device*/, const std::string& /*name*/,
                              const std::string& /*rule*/, float /*value*/, int /*level*/) {
    return false;
  }
  /// True when one of the rules raised something to report.
  virtual bool CheckBatchThreshold(QRXVDevice& /*device*/,
                                   const std::vector<rule_value>& /*rules*/) {
    return false;
  }
};
