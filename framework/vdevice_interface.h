// Root of the device class chain: what the host asks of every device, with the
// defaults a device gets unless it overrides them. The order of the virtual
// operations is a binary interface between the host and its modules.
#pragma once

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

class VDeviceInterface {
 public:
  VDeviceInterface() = default;
  VDeviceInterface(const VDeviceInterface&) = delete;
  VDeviceInterface& operator=(const VDeviceInterface&) = delete;

  /// A single reading; this device kind has none, so it always raises.
  virtual float Get_Value(unsigned int /*index*/, const std::string& /*name*/) const {
    throw std::out_of_range("数据未就绪");
  }
  /// Hands a cached record back as a byte string; see the byte form.
  virtual bool LoadFromCache(const std::string& bytes) {
    // A string longer than int can count is no record; refuse it rather than
    // let its length wrap to a size that looks right.
    if (bytes.size() > static_cast<std::string::size_type>(INT_MAX)) return false;
    return LoadFromCache(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<int>(bytes.size()));
  }
  /// Takes a whole record from the host's cache; false when it is refused.
  virtual bool LoadFromCache(const unsigned char* bytes, int len) = 0;
  virtual unsigned int DataId() const { return data_id_; }
  virtual const std::string& DeviceType() const { return device_type_; }
  virtual int DeviceIoControl(int /*code*/, const void* /*in*/, int /*in_len*/, void* /*out*/,
                              int /*out_len*/, int& /*ret_len*/) {
    return -2;
  }
  virtual void RoundDone() {}
  virtual bool UseControllerDb() { return use_controller_db_; }

 protected:
  // Not virtual: devices are destroyed through QRXVDevice, which adds the virtual one.
  ~VDeviceInterface() = default;

  std::uint32_t data_id_ = 0;
  std::string device_type_;
  bool use_controller_db_ = false;
};
