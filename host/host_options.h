// The command line of qrxhost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ControlRequest {
  int code;
  std::string json;
};

struct HostOptions {
  enum class Command { kPoll, kHistory, kInfo, kMap, kHelp };
  Command command = Command::kPoll;

  std::string module_path;  ///< empty: the module beside the program
  std::string port_path;
  std::string site_path;      ///< a site file listing the devices, instead of --port
  bool rs485 = false;         ///< the port's RS-485 mode on (RTS high while sending)
  bool discard_echo = false;  ///< drop the echo of our own frames
  std::string config_path;    ///< empty: an empty configuration object
  std::uint32_t data_id = 1;
  bool data_id_given = false;
  std::optional<std::uint64_t> rounds;        ///< empty: until interrupted
  std::optional<std::uint64_t> max_failures;  ///< rounds in a row before a device is given up
  double interval_s = 0.0;
  double timeout_s = 1.0;
  std::string records_path;
  std::string history_path;
  std::vector<ControlRequest> controls;
  std::string map_path;  ///< a register map: values in the record lines and the history listing
  double commit_window_s = 0.25;            ///< records committed together within this time
  std::optional<int> keep_days;             ///< history rows older than this are deleted
  std::optional<std::uint64_t> keep_bytes;  ///< the history keeps about this much at most

  // history
  std::optional<std::uint32_t> history_data_id;
  bool csv = false;

  // map
  bool map_template = false;  ///< print a map naming every register polled
};

/// Reads argv; false and `error` (naming the argument) when it is not understood.
bool ParseHostOptions(int argc, const char* const* argv, HostOptions& options, std::string& error);

std::string HostUsage();
