// The driver with its inner state opened up: the one list of fields and operations
// that tests and fuzz targets may reach behind the driver's interface. The probes
// of the tests (device_harness.h) and of the fuzz targets (fuzz_support.h) derive
// from it and add their own counting. Header-only and free of GoogleTest.
#pragma once

#include "mirvane_tq8031.h"

class DriverInternals : public Mirvane_tq8031 {
 public:
  using Mirvane_tq8031::control_result_;
  using Mirvane_tq8031::phase_;
  using Mirvane_tq8031::poll_frame_;
  using Mirvane_tq8031::process_payload;
  using Mirvane_tq8031::reply_data_;
  using Mirvane_tq8031::request_frame_;
  using Mirvane_tq8031::write_answer_judged_;
  using Mirvane_tq8031::write_value_;
  using QRXSPDevice::address_;
  using QRXSPDevice::recv_buf_;
  using QRXSPDevice::recv_len_;
  using QRXSPDevice::step_;
  using QRXVDevice::ao_names_;
  using QRXVDevice::ao_values_;
  using QRXVDevice::batch_rules_;
  using QRXVDevice::comm_state_;
  using QRXVDevice::data_valid_;
  using QRXVDevice::report_pending_;
  using QRXVDevice::signal_levels_;
  using QRXVDevice::signal_values_;
  using UniDataDevice::alarm_ids_;
  using UniDataDevice::b_mode_;
  using UniDataDevice::data_;
  using UniDataDevice::signal_names_;
  using VDeviceInterface::data_id_;
};
