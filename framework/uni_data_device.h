// A device that publishes one fixed-size record `Data` under the data identifier
// `RecordId`: configuration, round completion and reload from the host's cache.
// `Data` is a packed, trivially copyable record whose members `data_id` (unsigned
// 32-bit, first) and `time` (the 7-byte host time value) this template fills.
#pragma once

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <type_traits>

#include "leading_int.h"
#include "qrx_time.h"
#include "qrx_trace.h"
#include "qrx_vdevice.h"

// Keeps the latest record as raw bytes in `data_` and pushes it to the host whenever a round ends.
// InitSetting has to come first, since it writes the identifier into the record and reads the mode
// and alarm texts. RoundDone then stamps, sends, checks and saves the record, in that order, using
// the values and batch rules held in `Base`. A record reloaded through LoadFromCache ends in the
// same RoundDone, so it is published like a fresh one.
template <typename Data, typename Base, int RecordId>
class UniDataDevice : public Base {
  static_assert(std::is_trivially_copyable<Data>::value, "records travel as raw bytes");
  static_assert(sizeof(Data().time) == sizeof(ttime_t), "the time field holds a host time value");

 public:
  UniDataDevice() { std::memset(static_cast<void*>(&data_), 0, sizeof(Data)); }
  ~UniDataDevice() override = default;

  using Base::LoadFromCache;

  // Only an exact length is taken: for a 187-byte record, 186 or 188 returns false and leaves
  // `data_` untouched. The copy replaces the whole record, `data_id` included, and RoundDone then
  // overwrites the cached time with the current one.
  bool LoadFromCache(const unsigned char* bytes, int len) override {
    if (len != static_cast<int>(sizeof(Data))) return false;
    std::memcpy(static_cast<void*>(&data_), bytes, sizeof(Data));
    this->data_valid_ = true;
    RoundDone();
    return true;
  }

  void RoundDone() override {
    this->data_valid_ = true;
    this->last_update_ = boost::posix_time::second_clock::local_time();
    const ttime_t stamp = get_ttime(this->last_update_);
    // The stamp must be in place before SendSP and SaveDeviceHistory read the record bytes.
    std::memcpy(data_.time, stamp.data(), stamp.size());
    this->QRXVDevice::SendSP(RecordId, RecordBytes(), sizeof(Data), false);
    this->Reset();
    this->comm_state_ = 1;
    // Cleared before the checks, which only ever set it, so a report left over from the previous
    // round does not carry on.
    this->report_pending_ = false;
    RunCheckThreshold();
    for (const std::string& name : this->ao_names_) {
      // Uses find because operator[] would add a zero entry for a name that has no value yet.
      auto entry = this->ao_values_.find(name);
      if (entry == this->ao_values_.end()) continue;
      if (this->CheckAOReport(name, entry->second)) this->report_pending_ = true;
      this->CheckThreshold(name, "", entry->second, 1);
    }
    if (qrx::TraceTaken()) std::cout << "rvSize is " << this->batch_rules_.size() << std::endl;
    if (this->DoBatchCheckThreshold(this->batch_rules_)) this->report_pending_ = true;
    this->SaveDeviceHistory(RecordBytes(), sizeof(Data));
    // Rules last one round; left in place, they would be checked again at the next.
    this->batch_rules_.clear();
  }

  bool InitSetting(const Json::Value& config) override {
    data_.data_id = this->data_id_;
    ReadMode(config);
    // Depends on ReadMode having run; in any other mode, including the default 1,
    // `thresholdSetting` is ignored.
    if (b_mode_ == 3) ReadThresholdSetting(config);
    return this->QRXVDevice::InitSetting(config);
  }

  /// Hook run at every round completion, after the exchange has been reset.
  virtual void RunCheckThreshold() {}

 protected:
  const unsigned char* RecordBytes() const {
    return reinterpret_cast<const unsigned char*>(&data_);
  }

  Data data_;
  int b_mode_ = 1;
  std::map<std::string, std::string> alarm_ids_;
  std::map<std::string, std::string> signal_names_;

 private:
  // A const lookup of a missing member yields null, so an absent member and an explicit null count
  // the same.
  static bool Present(const Json::Value& value) { return !(value == Json::Value::null); }

  void ReadMode(const Json::Value& config) {
    const Json::Value& app = config["appSetting"];
    if (!Present(app) || app.type() != Json::objectValue) return;
    const Json::Value& mode = app["b_mode"];
    if (!Present(mode)) return;
    b_mode_ = qrx::LeadingIntSaturating(mode.asString());
    if (!qrx::TraceTaken()) return;
    std::cout << "InitSetting " << static_cast<unsigned int>(data_.data_id)
              << " b_mode_:" << b_mode_ << std::endl;
  }

  void ReadThresholdSetting(const Json::Value& config) {
    const bool traced = qrx::TraceTaken();
    if (traced) std::cout << "here 1" << std::endl;
    const Json::Value& thresholds = config["thresholdSetting"];
    if (!Present(thresholds)) return;
    if (traced) std::cout << "here 2" << std::endl;
    for (auto member = thresholds.begin(); member != thresholds.end(); ++member) {
      const std::string key = member.key().asString();
      if (traced) std::cout << "here " << key << std::endl;
      const Json::Value& entry = thresholds[key];
      // Looking up a named member in a string or number would raise, so such entries are skipped.
      if (entry.type() != Json::objectValue) continue;
      ReadSignal(key, entry);
    }
  }

  void ReadSignal(const std::string& key, const Json::Value& entry) {
    const Json::Value& name = entry["SignalName"];
    if (Present(name)) signal_names_[key] = name.asString();
    std::string identity;
    AppendIdentityPart(entry, "NMAlarmID", identity);
    AppendIdentityPart(entry, "ID", identity);
    AppendIdentityPart(entry, "SignalNumber", identity);
    // Looked up whether traced or not: the lookup enters the signal in both maps.
    const auto& level = this->signal_levels_[key];
    const auto& value = this->signal_values_[key];
    if (qrx::TraceTaken()) {
      std::cout << "mobile:" << key << ":" << identity << " level:" << level << " value:" << value
                << std::endl;
    }
    alarm_ids_[key] = identity;
  }

  // The separator is added even when the part is missing, which keeps positions fixed: parts "7",
  // none and "12" give "7;;12;".
  void AppendIdentityPart(const Json::Value& entry, const char* member, std::string& identity) {
    const Json::Value& part = entry[member];
    if (Present(part)) {
      identity += part.asString();
    } else if (qrx::TraceTaken()) {
      std::cout << this->data_id_ << " " << member << " is missing" << std::endl;
    }
    identity += ";";
  }
};
