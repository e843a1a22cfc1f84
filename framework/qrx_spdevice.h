// The host's serial-port device: line settings, the receive buffer and the
// exchange step, with the port the device's frames go out on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "qrx_port.h"
#include "qrx_vdevice.h"

enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

class QRXSPDevice : public QRXVDevice {
 public:
  /// The most bytes the receive buffer holds.
  static constexpr std::uint32_t kRecvCapacity = 4096;

  QRXSPDevice();
  ~QRXSPDevice() override;

  /// Ends the exchange and empties the receive buffer.
  void Reset() override;
  /// Also takes the bus address from the configuration's "address" member (0 to 255).
  bool Init(std::weak_ptr<QRXController> controller, unsigned int data_id,
            const Json::Value& config) override;

  /// Starts a poll round: empties the receive buffer and drops stale input.
  virtual bool RefreshStatus();
  /// Gate for a received chunk: true when the device is to handle it.
  virtual bool process(unsigned char* data, unsigned int len);
  /// True from a frame sent until the exchange ends.
  virtual bool IsProcessing();
  /// True when an exchange is open and nothing arrived for longer than StallLimit().
  virtual bool IsStalled();
  virtual bool SendData(const unsigned char* data, unsigned int len);
  virtual bool SendParityData(const unsigned char* data, unsigned int len, EnumParity parity);
  /// Opens the port if needed, empties the receive buffer and drops stale input.
  virtual bool OpenPort();
  virtual void ClosePort();

  void AttachPort(std::shared_ptr<QRXPort> port) { port_ = std::move(port); }
  const std::shared_ptr<QRXPort>& Port() const { return port_; }
  int Step() const { return step_; }
  unsigned int Address() const { return address_; }
  int BaudRate() const { return baud_rate_; }
  int DataBits() const { return data_bits_; }
  /// Parity of the line: 0 none, 1 odd, 2 even.
  int PortOption() const { return port_option_; }
  std::uint32_t ReceivedLength() const { return recv_len_; }
  void SetStallLimit(std::chrono::milliseconds limit) { stall_limit_ = limit; }
  std::chrono::milliseconds StallLimit() const { return stall_limit_; }

 protected:
  int step_ = 0;
  unsigned char address_ = 0;
  int baud_rate_ = 9600;
  int data_bits_ = 8;
  int port_option_ = 0;
  unsigned char recv_buf_[kRecvCapacity] = {};
  std::uint32_t recv_len_ = 0;

 private:
  void NoteActivity();

  std::shared_ptr<QRXPort> port_;
  bool processing_ = false;
  std::chrono::steady_clock::time_point last_activity_{};
  std::chrono::milliseconds stall_limit_{2000};
};
