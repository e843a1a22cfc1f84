/*
 * Carries a serial device's exchange state over an attached port. SendData marks an exchange open
 * and stamps the activity time, process stamps it again for each usable chunk, and Reset closes
 * the exchange. IsStalled compares that stamp with the stall limit. The gate in process stores
 * nothing; a derived class appends the bytes to recv_buf_ itself.
 */
#include "qrx_spdevice.h"

#include <json/value.h>

#include <cmath>

QRXSPDevice::QRXSPDevice() = default;
QRXSPDevice::~QRXSPDevice() = default;

namespace {

// The "address" member, when present, must be a whole number from 0 to 255.
bool ReadBusAddress(const Json::Value& config, unsigned char& address, std::string& error) {
  // A configuration that is no object, or has no address, leaves the address as the device's
  // constructor set it.
  if (!config.isObject()) return true;
  const Json::Value& member = config["address"];
  if (member.isNull()) return true;
  if (member.isNumeric()) {
    const double value = member.asDouble();
    // The range test comes before the narrowing cast: 5.0 gives 5, while 5.5, -1 and 256 fall
    // through to the error.
    if (value >= 0 && value <= 255 && value == std::floor(value)) {
      address = static_cast<unsigned char>(value);
      return true;
    }
  }
  error = "configuration member \"address\" must be a whole number from 0 to 255";
  return false;
}

}  // namespace

bool QRXSPDevice::Init(std::weak_ptr<QRXController> controller, unsigned int data_id,
                       const Json::Value& config) {
  config_error_.clear();
  // The address is read first because QRXVDevice::Init runs InitSetting, where a device may build
  // frames from it.
  if (!ReadBusAddress(config, address_, config_error_)) return false;
  return QRXVDevice::Init(std::move(controller), data_id, config);
}

void QRXSPDevice::Reset() {
  recv_len_ = 0;
  processing_ = false;
}

bool QRXSPDevice::RefreshStatus() {
  recv_len_ = 0;
  processing_ = false;
  if (!port_) return false;
  if (!port_->IsOpen() && !port_->Open()) return false;
  port_->DiscardInput();
  return true;
}

bool QRXSPDevice::process(unsigned char* data, unsigned int len) {
  if (data == nullptr || len == 0) return false;
  NoteActivity();
  return true;
}

bool QRXSPDevice::IsProcessing() { return processing_; }

bool QRXSPDevice::IsStalled() {
  return processing_ && std::chrono::steady_clock::now() - last_activity_ > stall_limit_;
}

bool QRXSPDevice::SendData(const unsigned char* data, unsigned int len) {
  if (!port_ || data == nullptr) return false;
  // Set before the port is opened or written, so a failed send also leaves the exchange open until
  // Reset, RefreshStatus or the stall check's caller deals with it.
  processing_ = true;
  NoteActivity();
  if (!port_->IsOpen() && !port_->Open()) return false;
  return port_->Write(data, len);
}

bool QRXSPDevice::SendParityData(const unsigned char* data, unsigned int len,
                                 EnumParity /*parity*/) {
  // The line's parity is fixed when the port is opened; per-frame parity is not offered.
  return SendData(data, len);
}

bool QRXSPDevice::OpenPort() {
  recv_len_ = 0;
  if (!port_) return false;
  if (!port_->IsOpen() && !port_->Open()) return false;
  port_->DiscardInput();
  return true;
}

void QRXSPDevice::ClosePort() {
  if (port_) port_->Close();
}

void QRXSPDevice::NoteActivity() { last_activity_ = std::chrono::steady_clock::now(); }
