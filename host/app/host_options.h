// The command line of qrxhost: a command word, then options. Every option is one
// row of a table (host_options.cpp) that says which commands take it, whether it
// takes a value and whether it may be repeated; the help texts come from it too.
// Options take their value as "--option value" or "--option=value"; an option
// that takes one value may be given once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control_request.h"
#include "log.h"
#include "numbers.h"

struct HostOptions {
  enum class Command {
    kPoll,
    kHistory,
    kInfo,
    kCheck,
    kMap,
    kControls,
    kControl,
    kStatus,
    kPasswd,
    kHelp,
    kVersion
  };
  Command command = Command::kPoll;
  Command help_for = Command::kPoll;  ///< kHelp: the command whose help is asked for
  bool help_overview = false;         ///< kHelp: the overview of every command

  std::string module_path;  ///< empty: the module beside the program
  std::string port_path;
  std::string site_path;      ///< a site file listing the devices, instead of --port
  bool rs485 = false;         ///< the port's RS-485 mode on (RTS high while sending)
  bool discard_echo = false;  ///< drop the echo of our own frames
  bool read_watch = false;    ///< --read watch: lines watched for every byte, nothing learned
  std::string config_path;    ///< empty: an empty configuration object
  std::uint32_t data_id = 1;
  bool data_id_given = false;
  std::optional<std::uint64_t> rounds;        ///< empty: until interrupted
  std::optional<std::uint64_t> max_failures;  ///< rounds in a row before a device is given up
  bool once = false;                          ///< one round per device, then a verdict
  double interval_s = 0.0;
  double timeout_s = kDefaultTimeoutSeconds;
  bool interval_given = false;  ///< --interval given: it wins over the site file's
  bool timeout_given = false;
  std::string records_path;
  std::string history_path;
  std::vector<ControlRequest> controls;
  std::string metrics_path;                 ///< empty: no metrics file
  std::optional<double> commit_window_s;    ///< records committed together within this time
  std::optional<int> keep_days;             ///< history rows older than this are deleted
  std::optional<std::uint64_t> keep_bytes;  ///< the history keeps about this much at most
  std::string map_path;  ///< a register map: values in the record lines and the history listing

  LogLevel log_level = LogLevel::kInfo;
  std::string trace;  ///< the module's trace: empty for standard output, "off", or a path
  bool trace_given = false;
  std::string mqtt_url;  ///< --mqtt: the broker records go to (settings in the site file)

  // poll and control: the running host's control socket ("off": none; empty: the default)
  std::string control_socket;
  bool control_socket_given = false;

  // poll: the web console's address (empty: the site file's, else none) and files;
  // status: the running host's web console (default 127.0.0.1:8080)
  std::string http_listen;
  std::string http_root;  ///< empty: the site file's, else the installed web folder

  // control: DEVICE CODE JSON with --site, CODE JSON with --port (see control_command.cpp)
  std::vector<std::string> control_words;
  /// Set by the control command only: of the site file's devices only this one is
  /// configured, and it is sent `controls` instead of the site file's.
  std::string sole_device;

  // history
  std::optional<std::uint32_t> history_data_id;
  std::optional<std::string> history_device;  ///< only the records of the device so named
  std::optional<std::int64_t> history_since;  ///< taken at or after (seconds since 1970)
  std::optional<std::int64_t> history_until;  ///< taken before
  std::optional<std::vector<std::string>> history_columns;  ///< --columns: the CSV's columns
  bool csv = false;

  // map
  bool map_template = false;  ///< print a map naming every register polled

  // check
  bool require_devices = false;  ///< a site file naming no devices fails the check

  // passwd: the web console's users file and the user whose line is set or removed
  std::string users_path;
  std::vector<std::string> passwd_words;  ///< NAME
  bool passwd_delete = false;
};

/// Reads argv; false and `error` (naming the argument) when it is not understood.
bool ParseHostOptions(int argc, const char* const* argv, HostOptions& options, std::string& error);

/// The help text of one command, or the overview of all of them.
std::string HostUsage(HostOptions::Command command = HostOptions::Command::kPoll);
std::string HostOverview();
/// "qrxhost VERSION".
std::string HostVersion();

/// The command and option tables, read-only, for the generated manual page: the
/// commands in the overview's order, each with its options in its help's order.
struct HostOptionDoc {
  std::string name;
  std::string value_names;  ///< empty for a flag
  std::string help;         ///< lines separated by '\n'
  bool repeatable = false;
};
struct HostCommandDoc {
  std::string word;
  std::string synopsis;  ///< lines separated by '\n'
  std::string summary;
  std::vector<HostOptionDoc> options;
};
std::vector<HostCommandDoc> HostCommandDocs();
