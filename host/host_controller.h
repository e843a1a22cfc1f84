// The host's controller: where a device's records go. A published record becomes
// the device's cache and its history entry in one commit, and only then is it
// written to the records file. The cache handed back at start is published as
// such ("cached": true) and is not a reading: it never becomes history.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "history.h"
#include "qrx_controller.h"
#include "records_log.h"
#include "register_map.h"

class QRXSPDevice;

/// The record identifier of a device's own record: only these are its cache.
constexpr int kCacheRecordId = 5112;

class HostController : public QRXController {
 public:
  using Reporter = std::function<void(const std::string&)>;

  /// `history` and `records` may be null; both outlive the controller.
  HostController(HistoryStore* history, RecordsLog* records, Reporter report);
  ~HostController() override;

  bool PublishRecord(QRXVDevice& device, int record_id, const unsigned char* bytes,
                     unsigned int len, bool flag) override;
  bool StoreHistory(QRXVDevice& device, const unsigned char* bytes, unsigned int len) override;

  /// The device's record lines carry the values this register map decodes.
  void SetRecordValues(const QRXVDevice& device, std::unique_ptr<regmap::RecordValues> values);

  /// Hands `bytes` back to the device as its cached record; what the device publishes
  /// meanwhile is marked as the cache and not stored. False when the device refused it.
  bool HandBackCache(QRXSPDevice& device, const std::vector<unsigned char>& bytes);

  /// Records published so far, by every device (cache hand-backs included).
  std::uint64_t Published() const { return published_; }
  /// Records that could not be stored (database errors), by every device.
  std::uint64_t StoreFailures() const { return store_failures_; }

 private:
  // The record each device published last and has not stored yet: it is cached in
  // the same transaction as the history entry that follows it.
  struct LastRecord {
    int record_id = 0;
    std::uint32_t data_id = 0;
    std::vector<unsigned char> bytes;
    bool cache_pending = false;
  };
  bool SaveCache(LastRecord& p);
  void WriteLine(const std::string& line);

  /// The "values" of a record line: empty when the device has no map or it does not apply.
  std::string ValuesJson(const QRXVDevice& device, int record_id, const unsigned char* bytes,
                         unsigned int len);

  std::map<const QRXVDevice*, std::unique_ptr<regmap::RecordValues>> values_;
  HistoryStore* history_;
  RecordsLog* records_;
  Reporter report_;
  std::map<const QRXVDevice*, LastRecord> last_published_;
  const QRXVDevice* reloading_ = nullptr;  // the device being handed its cache
  std::uint64_t published_ = 0;
  std::uint64_t store_failures_ = 0;
};
