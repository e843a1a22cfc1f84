/*
 * Holds the helpers that turn bytes into hex text and back, and the recording doubles that tests
 * put in place of a port and a controller. Each controller call writes one line to a log that may
 * be shared, so a test can compare the order of calls as text, and answers with a fixed result or
 * one the test has set.
 */
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "recording_controller.h"
#include "recording_port.h"

Bytes RecordingPort::All() const {
  Bytes all;
  for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

// Anything but a hex digit is skipped, so "01 0a-FF" gives 01 0A FF, while "0x1" leaves the digits
// 0 and 1 and gives 01.
Bytes HexBytes(const std::string& text) {
  Bytes bytes;
  std::string digits;
  for (char c : text) {
    // isxdigit is undefined for a negative char, hence the cast.
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  if (digits.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits: " + text);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string SpacedHex(const Bytes& bytes) {
  std::string text;
  char piece[4];
  for (unsigned char b : bytes) {
    std::snprintf(piece, sizeof(piece), "%02X", b);
    if (!text.empty()) text += ' ';
    text += piece;
  }
  return text;
}

void EchoToStdout(const Bytes& frame) { std::printf("port: %s\n", SpacedHex(frame).c_str()); }

namespace {
// A null log turns the noting off.
void Note(std::vector<std::string>* log, const std::string& entry) {
  if (log != nullptr) log->push_back(entry);
}
}  // namespace

bool RecordingController::PublishRecord(QRXVDevice&, int record_id, const unsigned char* bytes,
                                        unsigned int len, bool flag) {
  // The bytes are copied, so the caller may reuse its buffer after the call.
  published.push_back({record_id, Bytes(bytes, bytes + len), flag});
  Note(log, "SendSP " + std::to_string(record_id) + " " + std::to_string(len) +
                (flag ? " true" : " false"));
  return true;
}

bool RecordingController::StoreHistory(QRXVDevice&, const unsigned char* bytes, unsigned int len) {
  history.emplace_back(bytes, bytes + len);
  Note(log, "SaveDeviceHistory " + std::to_string(len));
  return true;
}

bool RecordingController::CheckAOReport(QRXVDevice&, const std::string& name, float value) {
  // std::to_string writes six decimals: 21.5 is logged as "21.500000".
  Note(log, "CheckAOReport " + name + " " + std::to_string(value));
  for (const std::string& n : ao_report_true) {
    if (n == name) return true;
  }
  return false;
}

bool RecordingController::CheckThreshold(QRXVDevice&, const std::string& name,
                                         const std::string& rule, float value, int level) {
  Note(log, "CheckThreshold " + name + " [" + rule + "] " + std::to_string(value) + " " +
                std::to_string(level));
  return false;
}

bool RecordingController::CheckBatchThreshold(QRXVDevice&, const std::vector<rule_value>& rules) {
  // Only the latest batch's size is kept; earlier ones remain in the log.
  last_batch_size = rules.size();
  Note(log, "DoBatchCheckThreshold " + std::to_string(rules.size()));
  return batch_result;
}
