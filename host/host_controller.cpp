#include "host_controller.h"

#include <ctime>

#include "qrx_vdevice.h"
#include "record_format.h"

HostController::HostController(HistoryStore* history, RecordsLog* records, Reporter report)
    : history_(history), records_(records), report_(std::move(report)) {}

HostController::~HostController() {
  for (auto& entry : last_published_) SaveCache(entry.second);
}

bool HostController::SaveCache(LastRecord& p) {
  if (!p.cache_pending || history_ == nullptr) return true;
  p.cache_pending = false;
  std::string error;
  if (history_->SaveCache(p.data_id, p.record_id, p.bytes.data(), p.bytes.size(), error)) {
    return true;
  }
  report_("cannot keep the record as the device's cache: " + error);
  return false;
}

bool HostController::PublishRecord(QRXVDevice& device, int record_id, const unsigned char* bytes,
                                   unsigned int len, bool /*flag*/) {
  ++published_;
  LastRecord& p = last_published_[&device];
  const bool saved = SaveCache(p);  // a record published without a history entry after it
  p.record_id = record_id;
  p.data_id = device.DataId();
  p.bytes.assign(bytes, bytes + len);
  p.cache_pending = history_ != nullptr;
  return saved;
}

bool HostController::StoreHistory(QRXVDevice& device, const unsigned char* bytes,
                                  unsigned int len) {
  LastRecord& p = last_published_[&device];
  StoredRecord record;
  record.time = LocalTimeText(std::time(nullptr));
  record.data_id = device.DataId();
  record.record_id = p.record_id;
  bool stored = true;
  if (history_ != nullptr) {
    std::string error;
    stored = history_->Begin(error) &&
             (!p.cache_pending ||
              history_->SaveCache(p.data_id, p.record_id, p.bytes.data(), p.bytes.size(), error)) &&
             history_->Append(record.time, record.data_id, record.record_id, bytes, len, error) &&
             history_->Commit(error);
    if (stored) {
      p.cache_pending = false;
    } else {
      history_->Rollback();
      ++store_failures_;
      report_("cannot store the record as history: " + error);
    }
  }
  // Written after the commit, so a line in the records file is always in the history.
  if (records_ != nullptr) {
    record.bytes.assign(bytes, bytes + len);
    const std::string values = ValuesJson(device, record.record_id, bytes, len);
    if (!records_->WriteLine(RecordJsonLine(record, values))) {
      report_("cannot write to the records file");
    }
  }
  return stored;
}

void HostController::SetRecordValues(const QRXVDevice& device,
                                     std::unique_ptr<regmap::RecordValues> values) {
  values_[&device] = std::move(values);
}

std::string HostController::ValuesJson(const QRXVDevice& device, int record_id,
                                       const unsigned char* bytes, unsigned int len) {
  const auto found = values_.find(&device);
  if (found == values_.end() || !found->second->Decode(record_id, bytes, len)) return {};
  return found->second->Json();
}
