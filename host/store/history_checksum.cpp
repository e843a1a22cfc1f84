// The checksums that tell a damaged row, and the check of a records row read back.
#include <sqlite3.h>

#include <boost/crc.hpp>
#include <climits>
#include <string>

#include "history.h"
#include "history_sqlite.h"

using history_sqlite::ReadBlob;
using history_sqlite::TypeName;

namespace {

void AddLittleEndian(boost::crc_32_type& crc, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    crc.process_byte(static_cast<unsigned char>(value >> (8 * i)));
  }
}

}  // namespace

uint32_t RecordChecksum(const std::string& time, int64_t unix_time, uint32_t data_id, int record_id,
                        const unsigned char* bytes, size_t len) {
  boost::crc_32_type crc;
  AddLittleEndian(crc, data_id, 4);
  AddLittleEndian(crc, static_cast<uint32_t>(record_id), 4);
  AddLittleEndian(crc, static_cast<uint64_t>(unix_time), 8);
  AddLittleEndian(crc, static_cast<uint64_t>(time.size()), 4);
  crc.process_bytes(time.data(), time.size());
  if (len > 0) crc.process_bytes(bytes, len);
  return crc.checksum();
}

uint32_t CacheChecksum(uint32_t data_id, int record_id, const unsigned char* bytes, size_t len) {
  boost::crc_32_type crc;
  AddLittleEndian(crc, data_id, 4);
  AddLittleEndian(crc, static_cast<uint32_t>(record_id), 4);
  if (len > 0) crc.process_bytes(bytes, len);
  return crc.checksum();
}

// Checks every column of a row before use: the file may have been damaged or edited. The
// text of a fault is made only for a row that has one.
RowFault HistoryStore::ReadRecordRow(sqlite3_stmt* statement, StoredRecord& record,
                                     std::string& why) const {
  record.id = sqlite3_column_int64(statement, 0);
  const auto fault = [&](RowFault kind, const std::string& what) {
    why = "history " + path_ + ": record " + std::to_string(record.id) + ": " + what;
    return kind;
  };
  const int time_type = sqlite3_column_type(statement, 1);
  if (time_type != SQLITE_TEXT) {
    return fault(RowFault::kTimeNotText,
                 std::string("time holds ") + TypeName(time_type) + ", not text");
  }
  const auto* time = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
  const int time_len = sqlite3_column_bytes(statement, 1);
  if (time == nullptr) {
    return fault(RowFault::kTimeUnreadable,
                 std::string("cannot read its time: ") + sqlite3_errmsg(db_));
  }
  record.time.assign(time, static_cast<size_t>(time_len > 0 ? time_len : 0));

  const int data_id_type = sqlite3_column_type(statement, 2);
  const sqlite3_int64 data_id = sqlite3_column_int64(statement, 2);
  if (data_id_type != SQLITE_INTEGER || data_id < 0 || data_id > sqlite3_int64{UINT32_MAX}) {
    return fault(RowFault::kDataId,
                 "data_id is not a whole number from 0 to " + std::to_string(UINT32_MAX));
  }
  record.data_id = static_cast<uint32_t>(data_id);

  const int record_id_type = sqlite3_column_type(statement, 3);
  const sqlite3_int64 record_id = sqlite3_column_int64(statement, 3);
  if (record_id_type != SQLITE_INTEGER || record_id < INT_MIN || record_id > INT_MAX) {
    return fault(RowFault::kRecordId, "record_id is not a whole number from " +
                                          std::to_string(INT_MIN) + " to " +
                                          std::to_string(INT_MAX));
  }
  record.record_id = static_cast<int>(record_id);

  const int bytes_type = sqlite3_column_type(statement, 4);
  if (bytes_type != SQLITE_BLOB) {
    return fault(RowFault::kBytesNotBytes,
                 std::string("bytes holds ") + TypeName(bytes_type) + ", not bytes");
  }
  if (!ReadBlob(statement, 4, record.bytes)) {
    return fault(RowFault::kBytesUnreadable,
                 std::string("cannot read its bytes: ") + sqlite3_errmsg(db_));
  }
  // Schema 1 rows being upgraded have neither column yet; they are checked by the caller.
  if (sqlite3_column_count(statement) < 7) return RowFault::kNone;
  const int unix_type = sqlite3_column_type(statement, 5);
  const int crc_type = sqlite3_column_type(statement, 6);
  record.unix_time = sqlite3_column_int64(statement, 5);
  const sqlite3_int64 crc = sqlite3_column_int64(statement, 6);
  if (unix_type != SQLITE_INTEGER || crc_type != SQLITE_INTEGER ||
      crc != RecordChecksum(record.time, record.unix_time, record.data_id, record.record_id,
                            record.bytes.data(), record.bytes.size())) {
    return fault(RowFault::kChecksum,
                 "does not match its checksum (damaged on disk, or written by another program)");
  }
  // The device's name, where the query asks for it: not covered by the checksum, so a
  // name that is not text (an edit by another program) reads as not known.
  record.device.clear();
  if (sqlite3_column_count(statement) >= 8 && sqlite3_column_type(statement, 7) == SQLITE_TEXT) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 7));
    const int name_len = sqlite3_column_bytes(statement, 7);
    if (name != nullptr && name_len > 0) record.device.assign(name, static_cast<size_t>(name_len));
  }
  return RowFault::kNone;
}
