// A device that writes a frame ('P') for every round and one ('W') for control 320, and
// never hears an answer: its rounds end by the timeout, and its line's own wake-ups are
// a few a round.
#pragma once

#include <cstring>

#include "qrx_spdevice.h"

class SilentDevice : public QRXSPDevice {
 public:
  SilentDevice() { baud_rate_ = 9600; }
  using QRXSPDevice::LoadFromCache;
  bool LoadFromCache(const unsigned char*, int) override { return false; }
  bool RefreshStatus() override {
    QRXSPDevice::RefreshStatus();
    const unsigned char frame = 'P';
    return SendData(&frame, 1);
  }
  int DeviceIoControl(int code, const void*, int, void* out, int out_len, int& ret_len) override {
    if (out_len < static_cast<int>(sizeof(int))) return -1;
    const int word = code == 320 ? 1 : -1;
    if (code == 320) {
      const unsigned char frame = 'W';
      SendData(&frame, 1);
    }
    std::memcpy(out, &word, sizeof(word));
    ret_len = sizeof(word);
    return 0;
  }
};
