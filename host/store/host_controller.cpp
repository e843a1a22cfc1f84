/*
 * Turns the two calls a device makes for a reading into one queued record. PublishRecord remembers
 * the bytes and whether they are the device's cache; StoreHistory then queues them with that mark,
 * so cache and row share a commit. A cache still pending when the next record arrives, or at
 * Flush, is queued alone. The maps are keyed by device address, so a device must stay at its
 * address while it is in use here.
 */
#include "host_controller.h"

#include <climits>
#include <ctime>

#include "numbers.h"
#include "qrx_spdevice.h"
#include "record_format.h"

HostController::HostController(HistoryWriter* writer, bool keeps_history, Reporter report)
    : writer_(writer),
      keeps_history_(keeps_history && writer != nullptr),
      report_(std::move(report)) {}

HostController::~HostController() = default;

void HostController::Flush() {
  for (auto& entry : last_published_) QueueCacheOnly(entry.second);
}

// Refusals are counted, not returned; StoreHistory compares the counter to learn of one.
void HostController::Queue(QueuedRecord record) {
  if (writer_ == nullptr || writer_->Store(std::move(record))) return;
  // Reported when it starts and then now and again, not for every record.
  if (store_failures_++ % 1000 == 0) {
    report_("the history writer is behind (a locked or slow disk): " +
            Counted(store_failures_, "record so far is", "records so far are") +
            " neither stored nor written to the records file");
  }
}

void HostController::QueueCacheOnly(LastRecord& last) {
  if (!last.cache_pending) return;
  // Cleared before queuing, so the same cache is queued once even if Store refuses it.
  last.cache_pending = false;
  QueuedRecord record;
  record.data_id = last.data_id;
  record.record_id = last.record_id;
  record.bytes = last.bytes;
  record.history = false;
  record.cache = true;
  Queue(std::move(record));
}

bool HostController::HandBackCache(QRXSPDevice& device, const std::vector<unsigned char>& bytes) {
  // LoadFromCache takes the size as an int, so a larger size would not survive the cast.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
  // While this is set, PublishRecord and StoreHistory treat what this device sends as its old
  // cache. Clear resets it on return and on an exception; left set, later readings would never be
  // stored.
  reloading_ = &device;
  struct Clear {
    const QRXVDevice*& device;
    ~Clear() { device = nullptr; }
  } clear{reloading_};
  return device.LoadFromCache(bytes.data(), static_cast<int>(bytes.size()));
}

bool HostController::PublishRecord(QRXVDevice& device, int record_id, const unsigned char* bytes,
                                   unsigned int len, bool /*flag*/) {
  ++published_;
  if (watcher_) watcher_(NameOf(device), record_id, bytes, len);
  if (&device == reloading_) {
    // The cache handed back: published as such, never stored again as a fresh reading.
    StoredRecord record;
    record.time = LocalTimeText(std::time(nullptr));
    record.data_id = device.DataId();
    record.record_id = record_id;
    record.bytes.assign(bytes, bytes + len);
    record.device = NameOf(device);
    RecordLineMarks marks;
    marks.cached = true;
    marks.values_json = ValuesJson(device, record_id, bytes, len);
    // Goes out as a finished line and not as a QueuedRecord, so no row or cache is written for it.
    if (writer_ != nullptr) writer_->WriteLine(RecordJsonLine(record, marks));
    return true;
  }
  LastRecord& last = last_published_[&device];
  // Must come before `last` is overwritten, or the earlier record's cache would be lost.
  QueueCacheOnly(last);  // a record published without a history entry after it
  last.record_id = record_id;
  last.data_id = device.DataId();
  last.bytes.assign(bytes, bytes + len);
  const auto cache_id = cache_record_ids_.find(&device);
  // Set only for the device's own record: with cache id 5, record 5 is marked and record 6 is not.
  // A device without an id never matches.
  last.cache_pending =
      keeps_history_ && cache_id != cache_record_ids_.end() && record_id == cache_id->second;
  return true;
}

// Queues the reading as history, with the identifier from the PublishRecord before it; without
// one, the new map entry gives identifier 0. It does not look at `keeps_history_`, so the record
// still reaches the writer when only lines are wanted.
bool HostController::StoreHistory(QRXVDevice& device, const unsigned char* bytes,
                                  unsigned int len) {
  if (&device == reloading_) return true;  // the cache is in the history already
  if (writer_ == nullptr) return true;
  LastRecord& last = last_published_[&device];
  const std::time_t now = std::time(nullptr);
  QueuedRecord record;
  record.time = LocalTimeText(now);
  record.unix_time = static_cast<int64_t>(now);
  record.data_id = device.DataId();
  record.record_id = last.record_id;
  record.bytes.assign(bytes, bytes + len);
  record.device = NameOf(device);
  record.cache = last.cache_pending;
  record.values_json = ValuesJson(device, record.record_id, bytes, len);
  // The cache now travels with this record; still set, the next PublishRecord would queue it a
  // second time.
  last.cache_pending = false;
  const std::uint64_t failures = store_failures_;
  Queue(std::move(record));
  // A changed counter means the writer refused the record, and the device gets false.
  return store_failures_ == failures;
}

void HostController::SetCacheRecordId(const QRXVDevice& device, int record_id) {
  cache_record_ids_[&device] = record_id;
}

void HostController::SetDeviceName(const QRXVDevice& device, std::string name) {
  names_[&device] = std::move(name);
}

std::string HostController::NameOf(const QRXVDevice& device) const {
  const auto found = names_.find(&device);
  return found == names_.end() ? std::string() : found->second;
}

void HostController::SetRecordValues(const QRXVDevice& device,
                                     std::unique_ptr<regmap::RecordValues> values) {
  values_[&device] = std::move(values);
}

std::string HostController::ValuesJson(const QRXVDevice& device, int record_id,
                                       const unsigned char* bytes, unsigned int len) {
  const auto found = values_.find(&device);
  // Decode comes first and must succeed, since Json is then asked of the same object; a record the
  // map does not fit gets no values.
  if (found == values_.end() || !found->second->Decode(record_id, bytes, len)) return {};
  return found->second->Json();
}
