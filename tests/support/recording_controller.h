// A controller that records what devices publish, with a shared log of the order
// of calls, for tests.
#pragma once

#include <string>
#include <vector>

#include "qrx_controller.h"
#include "recording_port.h"

struct PublishedRecord {
  int record_id;
  Bytes bytes;
  bool flag;
};

class RecordingController : public QRXController {
 public:
  bool PublishRecord(QRXVDevice& device, int record_id, const unsigned char* bytes,
                     unsigned int len, bool flag) override;
  bool StoreHistory(QRXVDevice& device, const unsigned char* bytes, unsigned int len) override;
  bool CheckAOReport(QRXVDevice& device, const std::string& name, float value) override;
  bool CheckThreshold(QRXVDevice& device, const std::string& name, const std::string& rule,
                      float value, int level) override;
  bool CheckBatchThreshold(QRXVDevice& device, const std::vector<rule_value>& rules) override;

  std::vector<PublishedRecord> published;
  std::vector<Bytes> history;
  std::vector<std::string>* log = nullptr;  ///< where calls are logged, in order, when set
  std::vector<std::string> ao_report_true;  ///< names for which CheckAOReport answers true
  bool batch_result = false;
  std::size_t last_batch_size = 0;
};
