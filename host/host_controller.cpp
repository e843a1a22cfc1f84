#include "host_controller.h"

#include <ctime>

#include "qrx_vdevice.h"
#include "record_format.h"

HostController::HostController(HistoryStore* history, RecordsLog* records, Reporter report)
    : history_(history), records_(records), report_(std::move(report)) {}

bool HostController::PublishRecord(QRXVDevice& device, int record_id, const unsigned char* bytes,
                                   unsigned int len, bool /*flag*/) {
  ++published_;
  last_record_id_[&device] = record_id;
  if (history_ == nullptr) return true;
  std::string error;
  if (!history_->SaveCache(device.DataId(), record_id, bytes, len, error)) {
    report_("cannot keep the record as the device's cache: " + error);
    return false;
  }
  return true;
}

bool HostController::StoreHistory(QRXVDevice& device, const unsigned char* bytes,
                                  unsigned int len) {
  StoredRecord record;
  record.time = LocalTimeText(std::time(nullptr));
  record.data_id = device.DataId();
  const auto last = last_record_id_.find(&device);
  record.record_id = last == last_record_id_.end() ? 0 : last->second;
  bool stored = true;
  if (history_ != nullptr) {
    std::string error;
    stored = history_->Append(record.time, record.data_id, record.record_id, bytes, len, error);
    if (!stored) {
      ++store_failures_;
      report_("cannot store the record as history: " + error);
    }
  }
  // Written after the commit, so a line in the records file is always in the history.
  if (records_ != nullptr) {
    record.bytes.assign(bytes, bytes + len);
    if (!records_->WriteLine(RecordJsonLine(record))) report_("cannot write to the records file");
  }
  return stored;
}
