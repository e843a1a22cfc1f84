// The driver of one field device on one serial line: it polls fifteen register
// blocks per round into its record and carries out single-register writes for
// remote control.
#pragma once

#include <cstdint>

#include "block_table.h"
#include "control_table.h"
#include "framing.h"
#include "qrx_spdevice.h"
#include "record.h"
#include "uni_data_device.h"

class Mirvane_tq8031 : public UniDataDevice<Mirvane_tq8031_Data_t, QRXSPDevice, tq8031::kRecordId> {
 public:
  /// Control codes: a set-value write, and a write of 1 or 0 to the switch register.
  static constexpr int kSetValueControl = tq8031::kSetValueControl;
  static constexpr int kSwitchControl = tq8031::kSwitchControl;

  /// Write steps of the exchange, one per control signal.
  static constexpr int kSwitchOnStep = tq8031::kSwitchOnStep;
  static constexpr int kSwitchOffStep = tq8031::kSwitchOffStep;
  static constexpr int kSetValue2Step = tq8031::kSetValue2Step;
  static constexpr int kSetValue5Step = tq8031::kSetValue5Step;

  Mirvane_tq8031();
  ~Mirvane_tq8031() override;

  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                      int& ret_len) override;
  bool InitSetting(const Json::Value& config) override;
  bool RefreshStatus() override;
  bool process(unsigned char* data, unsigned int len) override;
  void RunCheckThreshold() override;

  /// Builds the read request in request_frame_ and sends it.
  void ReadData(int area, int start, int count);
  /// Builds the write request in request_frame_ and sends it.
  void WriteData(int area, int address, char value);

 protected:
  /// Stores an accepted data reply in the record and moves the round on.
  bool process_payload();

  bool phase_;  ///< false: handshake awaited; true: the answer to the request
  unsigned char poll_frame_[2];
  unsigned char request_frame_[64];
  unsigned char reply_data_[tq8031::kReplyDataCapacity];
  std::int8_t write_value_;
  std::int32_t control_result_;  ///< -1 none or pending, 1 acknowledged, 3 refused
  /// Set once the answer to a write has been judged: bytes that follow it (a stray
  /// ACK behind a refusal) must not turn the result around. Cleared when a new
  /// exchange begins, by RefreshStatus or a control request.
  bool write_answer_judged_;

 private:
  bool OnHandshake();
  bool OnAnswer();
  bool OnWriteAnswer();
  bool OnDataReply();
  void SendRequestForStep();
  int ReadBackResult(void* out, int out_len, int& ret_len) const;
};
