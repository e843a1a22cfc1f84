/*
 * Turns what a device publishes into a cache entry, a history row and a line in the records file.
 * PublishRecord only remembers the record in last_published_; StoreHistory, called after it for
 * the same device, commits cache and history row together and then writes the line. While
 * HandBackCache runs, reloading_ names the device, and both methods treat its records as the
 * cache. A pending record that no StoreHistory followed is saved by the device's next publish or
 * by the destructor.
 */
#include "host_controller.h"

#include <climits>
#include <ctime>

#include "qrx_spdevice.h"
#include "record_format.h"

HostController::HostController(HistoryStore* history, RecordsLog* records, Reporter report)
    : history_(history), records_(records), report_(std::move(report)) {}

// Saves what is still pending, so history_ must still be open here.
HostController::~HostController() {
  for (auto& entry : last_published_) SaveCache(entry.second);
}

bool HostController::SaveCache(LastRecord& p) {
  if (!p.cache_pending || history_ == nullptr) return true;
  // Cleared before the attempt, so a failed save is reported once and not retried.
  p.cache_pending = false;
  std::string error;
  if (history_->SaveCache(p.data_id, p.record_id, p.bytes.data(), p.bytes.size(), error)) {
    return true;
  }
  report_("cannot keep the record as the device's cache: " + error);
  return false;
}

void HostController::WriteLine(const std::string& line) {
  if (records_ == nullptr) return;
  // Only the write that first fails is reported; later lines to a failed log stay silent.
  const bool failed_before = records_->Failed();
  if (!records_->WriteLine(line) && !failed_before) report_(records_->LastError());
}

bool HostController::HandBackCache(QRXSPDevice& device, const std::vector<unsigned char>& bytes) {
  // LoadFromCache takes an int length, so a larger size could not be passed intact.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
  reloading_ = &device;
  // Resets reloading_ on every way out, an exception included; left set, it would keep the
  // device's real readings out of the history.
  struct Clear {
    const QRXVDevice*& device;
    ~Clear() { device = nullptr; }
  } clear{reloading_};
  return device.LoadFromCache(bytes.data(), static_cast<int>(bytes.size()));
}

bool HostController::PublishRecord(QRXVDevice& device, int record_id, const unsigned char* bytes,
                                   unsigned int len, bool /*flag*/) {
  ++published_;
  if (&device == reloading_) {
    // The cache handed back: published as such, never stored again as a fresh reading.
    StoredRecord record;
    record.time = LocalTimeText(std::time(nullptr));
    record.data_id = device.DataId();
    record.record_id = record_id;
    record.bytes.assign(bytes, bytes + len);
    RecordLineMarks marks;
    marks.cached = true;
    marks.values_json = ValuesJson(device, record_id, bytes, len);
    WriteLine(RecordJsonLine(record, marks));
    return true;
  }
  LastRecord& p = last_published_[&device];
  // Must run before the fields below are overwritten, or the earlier pending record would be lost.
  const bool saved = SaveCache(p);  // a record published without a history entry after it
  p.record_id = record_id;
  p.data_id = device.DataId();
  p.bytes.assign(bytes, bytes + len);
  p.cache_pending = history_ != nullptr && record_id == kCacheRecordId;
  return saved;
}

bool HostController::StoreHistory(QRXVDevice& device, const unsigned char* bytes,
                                  unsigned int len) {
  if (&device == reloading_) return true;  // the cache is in the history already
  LastRecord& p = last_published_[&device];
  StoredRecord record;
  const std::time_t now = std::time(nullptr);
  record.time = LocalTimeText(now);
  record.data_id = device.DataId();
  // The identifier is not passed in; it comes from the device's last publish, and is 0 if there
  // was none.
  record.record_id = p.record_id;
  RecordLineMarks marks;
  if (history_ != nullptr) {
    std::string error;
    // The first failing step skips the rest and leaves its error text; cache_pending then stays
    // true, so the next publish or the destructor tries the cache again.
    const bool stored =
        history_->Begin(error) &&
        (!p.cache_pending ||
         history_->SaveCache(p.data_id, p.record_id, p.bytes.data(), p.bytes.size(), error)) &&
        history_->Append(record.time, now, record.data_id, record.record_id, bytes, len, error) &&
        history_->Commit(error);
    if (stored) {
      p.cache_pending = false;
    } else {
      history_->Rollback();
      ++store_failures_;
      report_("a record of data_id " + std::to_string(record.data_id) + " taken at " + record.time +
              " is not stored: " + error);
      marks.not_stored = error;
    }
  }
  // Written after the commit, so a line in the records file is in the history unless it
  // says "stored": false.
  if (records_ != nullptr) {
    record.bytes.assign(bytes, bytes + len);
    marks.values_json = ValuesJson(device, record.record_id, bytes, len);
    WriteLine(RecordJsonLine(record, marks));
  }
  return marks.not_stored.empty();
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
