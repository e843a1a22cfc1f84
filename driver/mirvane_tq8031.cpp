/*
 * Sets the line and bus defaults and sends the frames of an exchange. RefreshStatus opens a round
 * with the two-byte poll frame; ReadData and WriteData build their requests in the shared
 * request_frame_, so each build overwrites the one before.
 */
#include "mirvane_tq8031.h"

#include <cstring>

#include "block_table.h"

Mirvane_tq8031::Mirvane_tq8031()
    : phase_(false),
      poll_frame_{tq8031::kEnq, 0x20},
      request_frame_{},
      reply_data_{},
      write_value_(0),
      control_result_(-1),
      write_answer_judged_(false) {
  device_type_ = "mirvane_tq8031";
  baud_rate_ = 9600;
  address_ = 5;
  port_option_ = 2;
  data_bits_ = 7;
}

Mirvane_tq8031::~Mirvane_tq8031() = default;

bool Mirvane_tq8031::InitSetting(const Json::Value& config) {
  data_.data_id = data_id_;
  UniDataDevice::InitSetting(config);
  // QRXSPDevice::Init may replace the default address 5 before this runs, so the address character
  // is set here and not left to the constructor.
  poll_frame_[1] = tq8031::AddressChar(address_);
  return true;
}

bool Mirvane_tq8031::RefreshStatus() {
  QRXSPDevice::RefreshStatus();
  step_ = tq8031::kFirstReadStep;
  phase_ = false;
  write_answer_judged_ = false;
  QRXSPDevice::SendData(poll_frame_, sizeof(poll_frame_));
  return true;
}

void Mirvane_tq8031::RunCheckThreshold() {}

void Mirvane_tq8031::ReadData(int area, int start, int count) {
  tq8031::BuildReadRequest(request_frame_, address_, area, start, count);
  QRXSPDevice::SendData(request_frame_, tq8031::kReadRequestSize);
}

void Mirvane_tq8031::WriteData(int area, int address, char value) {
  tq8031::BuildWriteRequest(request_frame_, address_, area, address, value);
  QRXSPDevice::SendData(request_frame_, tq8031::kWriteRequestSize);
}
