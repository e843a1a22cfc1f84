// The host's controller: where a device's records go. A published record goes to the
// history writer, which makes it the device's cache and its history entry in one commit,
// and only then writes it to the records file. The cache handed back at start is
// published as such ("cached": true) and is not a reading: it never becomes history.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "history.h"
#include "history_writer.h"
#include "qrx_controller.h"
#include "records_log.h"
#include "register_map.h"

class QRXSPDevice;

class HostController : public QRXController {
 public:
  using Reporter = std::function<void(const std::string&)>;

  /// `writer` takes the records and their lines (null: they go nowhere); it outlives the
  /// controller. `keeps_history`: published records become history and the cache.
  HostController(HistoryWriter* writer, bool keeps_history, Reporter report);
  ~HostController() override;

  bool PublishRecord(QRXVDevice& device, int record_id, const unsigned char* bytes,
                     unsigned int len, bool flag) override;
  bool StoreHistory(QRXVDevice& device, const unsigned char* bytes, unsigned int len) override;

  /// The identifier of the device's own record (its module's layout says which): only
  /// these become its cache. A device without one keeps no cache.
  void SetCacheRecordId(const QRXVDevice& device, int record_id);

  /// The device's records carry this name, in their lines and in the history.
  void SetDeviceName(const QRXVDevice& device, std::string name);

  /// The device's record lines carry the values this register map decodes.
  void SetRecordValues(const QRXVDevice& device, std::unique_ptr<regmap::RecordValues> values);

  /// Told of every record a device publishes (the cache handed back included), by the
  /// device's name, on the thread that polls it.
  using RecordWatcher = std::function<void(const std::string& device, int record_id,
                                           const unsigned char* bytes, unsigned int len)>;
  void WatchRecords(RecordWatcher watcher) { watcher_ = std::move(watcher); }

  /// Hands `bytes` back to the device as its cached record; what the device publishes
  /// meanwhile is marked as the cache and not stored. False when the device refused it.
  bool HandBackCache(QRXSPDevice& device, const std::vector<unsigned char>& bytes);

  /// Queues the cache of every device that published a record without a history entry
  /// after it; before the writer stops.
  void Flush();

  /// Records published so far, by every device (cache hand-backs included).
  std::uint64_t Published() const { return published_; }
  /// Records the writer's queue had no room for: neither stored nor written.
  std::uint64_t StoreFailures() const { return store_failures_; }

 private:
  // The record each device published last and has not stored yet: it is cached in
  // the same commit as the history entry that follows it.
  struct LastRecord {
    int record_id = 0;
    std::uint32_t data_id = 0;
    std::vector<unsigned char> bytes;
    bool cache_pending = false;
  };
  void QueueCacheOnly(LastRecord& last);
  void Queue(QueuedRecord record);

  /// The "values" of a record line: empty when the device has no map or it does not apply.
  std::string ValuesJson(const QRXVDevice& device, int record_id, const unsigned char* bytes,
                         unsigned int len);
  /// The device's name; empty when none was set.
  std::string NameOf(const QRXVDevice& device) const;

  HistoryWriter* writer_;
  bool keeps_history_;
  Reporter report_;
  RecordWatcher watcher_;
  std::map<const QRXVDevice*, std::unique_ptr<regmap::RecordValues>> values_;
  std::map<const QRXVDevice*, LastRecord> last_published_;
  std::map<const QRXVDevice*, int> cache_record_ids_;
  std::map<const QRXVDevice*, std::string> names_;
  const QRXVDevice* reloading_ = nullptr;  // the device being handed its cache
  std::uint64_t published_ = 0;
  std::uint64_t store_failures_ = 0;
};
