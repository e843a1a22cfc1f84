/*
 * Turns an argument vector into a HostOptions and writes the help texts, both driven by a table of
 * commands and a table of options. ParseHostOptions takes the command from the first word, then
 * passes dashed options to ReadOption, which finds the row for that command, gathers its values
 * and calls the row's apply function. Apply functions judge one option alone; CheckCommand judges
 * combinations once the whole line is read. Help and HostCommandDocs walk the same tables, so one
 * row serves parsing and help alike. On failure the result is false with a message in `error`, and
 * the options may be partly filled.
 */
#include "host_options.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "control_request.h"
#include "numbers.h"
#include "time_text.h"

#ifndef QRX_VERSION
// Used when the build defines no version. A build that does must define a string literal, since
// HostVersion appends it to a std::string.
#define QRX_VERSION "unknown"
#endif

namespace {

using Command = HostOptions::Command;
using Values = std::vector<std::string>;

// One bit per command, so that an option row can name several commands at once. A new command
// needs its bit here, a place in kAll and a case in MaskOf.
enum CommandMask : unsigned {
  kPoll = 1u << 0,
  kHistory = 1u << 1,
  kInfo = 1u << 2,
  kCheck = 1u << 3,
  kMap = 1u << 4,
  kControls = 1u << 5,
  kControl = 1u << 6,
  kStatus = 1u << 7,
  kPasswd = 1u << 8,
  kAll = kPoll | kHistory | kInfo | kCheck | kMap | kControls | kControl | kStatus | kPasswd,
};

// Help and version give 0, which matches no option row: lookups for them find nothing and their
// option list is empty.
unsigned MaskOf(Command c) {
  switch (c) {
    case Command::kPoll:
      return kPoll;
    case Command::kHistory:
      return kHistory;
    case Command::kInfo:
      return kInfo;
    case Command::kCheck:
      return kCheck;
    case Command::kMap:
      return kMap;
    case Command::kControls:
      return kControls;
    case Command::kControl:
      return kControl;
    case Command::kStatus:
      return kStatus;
    case Command::kPasswd:
      return kPasswd;
    case Command::kHelp:
    case Command::kVersion:
      break;
  }
  return 0;
}

struct CommandRow {
  Command command;
  const char* word;  ///< empty for polling, the command without a word
  const char* synopsis;
  const char* summary;
};

// Polling must stay the first row, because RowOf falls back to it. The order is also the order of
// the overview and of HostCommandDocs. A synopsis may span lines; Indented sets each of them in.
const CommandRow kCommands[] = {
    {Command::kPoll, "poll",
     "qrxhost --port PATH [options]\n"
     "qrxhost --site FILE [options]",
     "poll a device on a serial line, or the devices a site file lists"},
    {Command::kCheck, "check",
     "qrxhost check --site FILE [--mqtt URL] [--history PATH]\n"
     "qrxhost check --config FILE [--module PATH] [--data-id N]",
     "validate a site file or a device configuration without opening any port"},
    {Command::kHistory, "history",
     "qrxhost history --history PATH [--device NAME] [--since TIME] [--until TIME]\n"
     "                [--data-id N] [--csv [--columns LIST]] [--map FILE]",
     "print stored records, oldest first; with a register map, their values too"},
    {Command::kInfo, "info", "qrxhost info [--module PATH] [--config PATH] [--data-id N]",
     "load the module, make and configure a device, and print its settings"},
    {Command::kMap, "map",
     "qrxhost map --template [--module PATH]\n"
     "qrxhost map --map FILE [--module PATH]",
     "print a register map template, or check a register map and list its entries"},
    {Command::kControls, "controls",
     "qrxhost controls [--module PATH]\n"
     "qrxhost controls --site FILE",
     "list the module's controls and the registers they write (per device with --site)"},
    {Command::kControl, "control",
     "qrxhost control --site FILE [--control-socket PATH] DEVICE CODE JSON\n"
     "qrxhost control --port PATH [--control-socket PATH] CODE JSON",
     "send one control request through the running host, or on a free port itself"},
    {Command::kStatus, "status", "qrxhost status [--http ADDR:PORT]",
     "print the running host's devices, their state and rounds, from its web console"},
    {Command::kPasswd, "passwd",
     "qrxhost passwd --users FILE NAME\n"
     "qrxhost passwd --users FILE --delete NAME",
     "set a web console user's password in a users file, or remove the user"},
};

// Help and version have no row of their own and get the first one, polling.
const CommandRow& RowOf(Command c) {
  for (const CommandRow& entry : kCommands) {
    if (entry.command == c) return entry;
  }
  return kCommands[0];
}

using Apply = bool (*)(const Values& values, HostOptions& o, std::string& error);

/// One option of one or more commands. The same name may have a row per command
/// when its meaning differs (--data-id).
struct OptionRow {
  const char* name;
  const char* value_names;  ///< nullptr: a flag; otherwise one word per value
  // CommandMask bits of the commands that take this row.
  unsigned commands;
  // Whether ReadOption accepts the option more than once on a line.
  bool repeatable;
  const char* help;  ///< lines separated by '\n'
  // Called once per occurrence with exactly ValueCount values, so it may index them unchecked. It
  // returns false with `error` set to refuse a value.
  Apply apply;
};

// Counts the spaces between value names and adds one: "CODE JSON" gives 2, "PATH|off" gives 1. A
// stray space in a row's value_names would make the parser take one argument too many.
int ValueCount(const OptionRow& entry) {
  if (entry.value_names == nullptr) return 0;
  int n = 1;
  for (const char* p = entry.value_names; *p != '\0'; ++p) n += *p == ' ';
  return n;
}

bool ReadDataId(const std::string& text, std::uint32_t& id, std::string& error) {
  std::uint64_t value = 0;
  if (!ParseUnsigned(text, UINT32_MAX, value)) {
    error = "--data-id must be a whole number from 0 to 4294967295, not '" + text + "'";
    return false;
  }
  // The limit given to ParseUnsigned is UINT32_MAX, so this cast loses nothing.
  id = static_cast<std::uint32_t>(value);
  return true;
}

// Zero passes here because it is a meaningful interval (rounds back to back). For a timeout it is
// refused later, by CheckPoll and CheckControl.
bool ReadSeconds(const char* flag, const std::string& text, double& seconds, std::string& error) {
  if (!ParseSeconds(text, kMaxPollSeconds, seconds)) {
    error = std::string(flag) + " must be a decimal number of seconds from 0 to 86400, not '" +
            text + "'";
    return false;
  }
  return true;
}

// Returns true whatever the text, so that a row's apply function can be this one call. An empty
// value is stored as it is, and looks afterwards as if the option had not been given.
bool Text(std::string& field, const Values& v) {
  field = v[0];
  return true;
}

// --since and --until: a time before now is counted from when the command line is read.
bool ReadHistoryTime(const std::string& option, const std::string& text,
                     std::optional<std::int64_t>& field, std::string& error) {
  std::int64_t seconds = 0;
  std::string why;
  // The current time is read anew for each option, so --since and --until given relative to now
  // are each counted from their own reading of the clock.
  if (!ParseHistoryTime(text, static_cast<std::int64_t>(std::time(nullptr)), MachineLocalMidnight,
                        seconds, why)) {
    error = option + ": " + why;
    return false;
  }
  // Set only on success; an unset field means no bound on that side.
  field = seconds;
  return true;
}

// "time,device,temperature": names apart from spaces around them, none empty.
bool ReadColumns(const std::string& text, HostOptions& o, std::string& error) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    // Each turn takes the text up to the next comma. For "time, device" the names are "time" and,
    // with its leading space cut, "device".
    const std::size_t comma = text.find(',', start);
    std::string name =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const auto first = name.find_first_not_of(' ');
    name = first == std::string::npos ? std::string()
                                      : name.substr(first, name.find_last_not_of(' ') - first + 1);
    // A trailing comma ends here too: after "time," the start equals the text's length, substr
    // gives an empty string, and the list is refused. Unknown and repeated names are left to
    // SelectCsvColumns, which knows the map's values.
    if (name.empty()) {
      error = "--columns needs column names separated by commas, such as time,device,hex";
      return false;
    }
    names.push_back(std::move(name));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  o.history_columns = std::move(names);
  return true;
}

bool ReadTrace(const Values& v, HostOptions& o, std::string& error) {
  if (v[0].empty()) {
    error = "--trace needs a path or off";
    return false;
  }
  // Records that the option was on the line, which the path alone cannot tell from a default.
  o.trace_given = true;
  return Text(o.trace, v);
}

// Serves both the poll and the control command. The word off is stored like a path; CheckControl
// refuses it afterwards for control, which needs a socket to send through.
bool ReadControlSocket(const Values& v, HostOptions& o, std::string& error) {
  if (v[0].empty()) {
    error = "--control-socket needs a path or off";
    return false;
  }
  o.control_socket_given = true;
  return Text(o.control_socket, v);
}

bool ReadHttpListen(const Values& v, HostOptions& o, std::string& error) {
  // Only emptiness is checked here; the form of the address is not looked at while parsing.
  if (v[0].empty()) {
    error = "--http needs an address and port, such as 127.0.0.1:8080";
    return false;
  }
  return Text(o.http_listen, v);
}

// FindOption returns the first row that fits name and command, so rows sharing a name must not
// share a command bit, or the later one would never be reached. The order of rows is the order of
// the help. A flag's function can return its assignment, since assigning true yields true.
const OptionRow kOptions[] = {
    // The web console: the poll command serves it, the status command reads it.
    {"--http", "ADDR:PORT", kPoll, false,
     "serve the web console and its JSON API on this address\n"
     "(127.0.0.1:8080, [::1]:8080; beyond loopback a users file\n"
     "is needed; default: the site file's \"http\", else none)",
     ReadHttpListen},
    {"--http-root", "DIR", kPoll, false,
     "the web console's files (default: the installed web folder)",
     [](const Values& v, HostOptions& o, std::string&) { return Text(o.http_root, v); }},
    {"--http", "ADDR:PORT", kStatus, false,
     "the running host's web console (default 127.0.0.1:8080)", ReadHttpListen},
    // The local control path: the poll command's socket and the control command.
    {"--control-socket", "PATH|off", kPoll, false,
     "listen for local control requests on this Unix socket\n"
     "(default: $RUNTIME_DIRECTORY/control.sock when the\n"
     "service manager sets RUNTIME_DIRECTORY, else none)",
     ReadControlSocket},
    {"--control-socket", "PATH", kControl, false,
     "the running host's socket (default: /run/qrx/control.sock)", ReadControlSocket},
    {"--site", "FILE", kControl, false,
     "the site file naming DEVICE; when no host answers, only\n"
     "DEVICE is configured, and sent only this request",
     [](const Values& v, HostOptions& o, std::string&) { return Text(o.site_path, v); }},
    {"--port", "PATH", kControl, false,
     "the device's port (a command-line host names its device\n"
     "after it, ttyUSB0 for /dev/ttyUSB0)",
     [](const Values& v, HostOptions& o, std::string&) { return Text(o.port_path, v); }},
    {"--timeout", "SECONDS", kControl, false,
     "how long to wait for the device's answer when no host\n"
     "answers and the port is free (default 1)",
     [](const Values& v, HostOptions& o, std::string& error) {
       return ReadSeconds("--timeout", v[0], o.timeout_s, error);
     }},
    {"--port", "PATH", kPoll, false, "serial device or pseudo-terminal the device is on",
     [](const Values& v, HostOptions& o, std::string&) { return Text(o.port_path, v); }},
    {"--site", "FILE", kPoll, false,
     "the devices to poll, instead of --port, --config, --module,\n"
     "--data-id and --control (its members: site.md);\n"
     "devices on one port are polled in turn, ports side by side;\n"
     "--rounds applies to each; --interval, --timeout and\n"
     "--max-failures, when given, apply to each and win over the\n"
     "file's \"interval\", \"timeout\" and \"max_failures\" (a\n"
     "device's own, then the top level's, then the defaults)",
     [](const Values& v, HostOptions& o, std::string&) { return Text(o.site_path, v); }},
    {"--site", "FILE", kCheck, false, "the site file to validate",
     [](const Values& v, HostOptions& o, std::string&) { return Text(o.site_path, v); }},
    {"--site", "FILE", kControls, false, "list the controls of each device the site file lists",
     [](const Values& v, HostOptions& o, std::string&) { return Text(o.site_path, v); }},
    {"--module", "PATH", kPoll | kInfo | kCheck | kMap | kControls, false,
     "driver module (default: mirvane_tq8031.so beside qrxhost,\n"
     "or in ../lib/qrx/modules/ of its installation)",
     [](const Values& v, HostOptions& o, std::string&) { return Text(o.module_path, v); }},
    {"--config", "PATH", kPoll | kInfo | kCheck, false,
     "the device's JSON configuration, handed whole to the device;\n"
     "its member \"address\" (0-255) sets the bus address",
     [](const Values& v, HostOptions& o, std::string&) { return Text(o.config_path, v); }},
    {"--data-id", "N", kPoll | kInfo | kCheck, false, "the device's data identifier (default 1)",
     [](const Values& v, HostOptions& o, std::string& error) {
       // Kept beside the value because giving the default, 1, must still count as given: CheckPoll
       // and CheckCommand refuse --data-id together with --site on the strength of it.
       o.data_id_given = true;
       return ReadDataId(v[0], o.data_id, error);
     }},
    {"--data-id", "N", kHistory, false, "only the records of this data identifier",
     [](const Values& v, HostOptions& o, std::string& error) {
       // Read into a local first, so the filter stays unset on failure. Unset means records of
       // every identifier, while 0 is an identifier like others.
       std::uint32_t id = 0;
       if (!ReadDataId(v[0], id, error)) return false;
       o.history_data_id = id;
       return true;
     }},
    {"--device", "NAME", kHistory, false, "only the records of the device of this name",
     [](const Values& v, HostOptions& o, std::string& error) {
       // An empty name is refused here, for otherwise it would be set as a filter and looked up as
       // a device.
       if (v[0].empty()) {
         error = "--device needs a device's name";
         return false;
       }
       o.history_device = v[0];
       return true;
     }},
    {"--since", "TIME", kHistory, false,
     "only records taken at TIME or later: RFC 3339 with\n"
     "an offset or Z, a date (its local midnight), or before\n"
     "now: -90s, -30m, -1h, -7d",
     [](const Values& v, HostOptions& o, std::string& error) {
       return ReadHistoryTime("--since", v[0], o.history_since, error);
     }},
    {"--until", "TIME", kHistory, false, "only records taken before TIME (as --since)",
     [](const Values& v, HostOptions& o, std::string& error) {
       return ReadHistoryTime("--until", v[0], o.history_until, error);
     }},
    {"--rounds", "N", kPoll, false,
     "stop after N completed poll rounds (default: until\n"
     "interrupted; 0: no polling, controls only)",
     [](const Values& v, HostOptions& o, std::string& error) {
       // Zero is accepted and means that only controls are run; SendOnPort in the control command
       // relies on this.
       std::uint64_t rounds = 0;
       if (!ParseUnsigned(v[0], UINT64_MAX, rounds)) {
         error = "--rounds must be a whole number, not '" + v[0] + "'";
         return false;
       }
       o.rounds = rounds;
       return true;
     }},
    {"--max-failures", "N", kPoll, false,
     "give a device up after N rounds in a row were abandoned\n"
     "(default: never, or the site file's \"max_failures\"); the\n"
     "exit status is 4 when one was, so a bounded run against a\n"
     "dead device ends",
     [](const Values& v, HostOptions& o, std::string& error) {
       std::uint64_t failures = 0;
       // Zero is refused: a device cannot be given up after no failed round. Leaving the option
       // out is how to ask for never.
       if (!ParseUnsigned(v[0], UINT64_MAX, failures) || failures == 0) {
         error = "--max-failures must be a whole number from 1, not '" + v[0] + "'";
         return false;
       }
       o.max_failures = failures;
       return true;
     }},
    {"--once", nullptr, kPoll, false,
     "one round per device, then a line per device and exit status\n"
     "0 when every device answered, 6 when one did not; it only polls:\n"
     "the site file's controls are not sent (the module's trace is off\n"
     "unless --trace says otherwise)",
     [](const Values&, HostOptions& o, std::string&) { return o.once = true; }},
    {"--interval", "SECONDS", kPoll, false,
     "from the start of one round to the start of the next\n"
     "(default 0: back to back, or the site file's \"interval\")",
     [](const Values& v, HostOptions& o, std::string& error) {
       // Tells a given 0 from the default 0, so that --interval 0 can win over the site file's
       // "interval".
       o.interval_given = true;
       return ReadSeconds("--interval", v[0], o.interval_s, error);
     }},
    {"--timeout", "SECONDS", kPoll, false,
     "the longest silence of the device before the exchange is\n"
     "abandoned (default 1, or the site file's \"timeout\"; at\n"
     "least two characters' time at the line's baud rate)",
     [](const Values& v, HostOptions& o, std::string& error) {
       // As with the interval: --timeout 1 equals the default, but must still win over the site
       // file's "timeout".
       o.timeout_given = true;
       return ReadSeconds("--timeout", v[0], o.timeout_s, error);
     }},
    {"--records", "PATH", kPoll, false,
     "append a JSON line for every record published and every\n"
     "control request (\"-\" for standard output)",
     [](const Values& v, HostOptions& o, std::string&) { return Text(o.records_path, v); }},
    {"--history", "PATH", kPoll, false,
     "SQLite database for history and the record cache; a cached\n"
     "record is handed back to the device at start",
     [](const Values& v, HostOptions& o, std::string&) { return Text(o.history_path, v); }},
    {"--history", "PATH", kCheck, false,
     "the history the poll command is given, which remote control\n"
     "over MQTT needs (it is not opened)",
     [](const Values& v, HostOptions& o, std::string&) { return Text(o.history_path, v); }},
    {"--history", "PATH", kHistory, false, "the history database to read",
     [](const Values& v, HostOptions& o, std::string&) { return Text(o.history_path, v); }},
    {"--mqtt", "URL", kPoll | kCheck, false,
     "send records and status to an MQTT broker and take remote\n"
     "controls from it: mqtt://HOST:PORT or mqtts://HOST:PORT\n"
     "(TLS, the broker's certificate verified); the login, TLS\n"
     "files and topics go in the site file's \"mqtt\" object",
     [](const Values& v, HostOptions& o, std::string&) { return Text(o.mqtt_url, v); }},
    {"--commit-window", "SECONDS", kPoll, false,
     "records are committed to the history together, at most\n"
     "this long after the first of them (default 0.25; 0 to\n"
     "10); a power cut loses at most this much",
     [](const Values& v, HostOptions& o, std::string& error) {
       double seconds = 0;
       // Has its own, lower limit than ReadSeconds, as the window bounds how much a power cut may
       // lose.
       if (!ParseSeconds(v[0], kMaxCommitWindowSeconds, seconds)) {
         error = "--commit-window must be a number of seconds from 0 to 10, not '" + v[0] + "'";
         return false;
       }
       o.commit_window_s = seconds;
       return true;
     }},
    {"--keep-days", "N", kPoll, false, "delete history rows taken more than N days ago",
     [](const Values& v, HostOptions& o, std::string& error) {
       std::uint64_t days = 0;
       // Zero would mean deleting every row already taken, so it is refused along with text that
       // is no number. The upper limit also keeps the value small enough for the int below.
       if (!ParseUnsigned(v[0], kMaxKeepDays, days) || days == 0) {
         error = "--keep-days must be a whole number of days from 1 to 36500, not '" + v[0] + "'";
         return false;
       }
       o.keep_days = static_cast<int>(days);
       return true;
     }},
    {"--keep-size", "SIZE", kPoll, false,
     "keep the history's database at about SIZE (K, M or G;\n"
     "at least 1M), deleting the oldest rows; a device's\n"
     "latest row is always kept",
     [](const Values& v, HostOptions& o, std::string& error) {
       std::uint64_t bytes = 0;
       // The lower bound is compared in bytes, after the K, M or G has been worked in, so a plain
       // number of bytes is held to it as well.
       if (!ParseSize(v[0], bytes) || bytes < kMinKeepBytes) {
         error =
             "--keep-size must be a size of at least 1M (bytes, or a number with K, M or G), not "
             "'" +
             v[0] + "'";
         return false;
       }
       o.keep_bytes = bytes;
       return true;
     }},
    {"--control", "CODE JSON", kPoll, true,
     "a control request, run before polling (repeatable);\n"
     "the exit status is 3 when one is not acknowledged,\n"
     "5 when its write went out unanswered (outcome unknown)",
     [](const Values& v, HostOptions& o, std::string& error) {
       long long code = 0;
       // The int range is enforced at this point, so the cast below is exact.
       if (!ParseInt(v[0], INT_MIN, INT_MAX, code)) {
         error = "--control code must be a whole number, not '" + v[0] + "'";
         return false;
       }
       std::string reason;
       if (!CheckControlRequestText(v[1], reason)) {
         error = "--control " + v[0] + ": " + reason;
         return false;
       }
       // Appended, as the option is repeatable: requests keep the order of the command line. The
       // JSON is stored as typed, once its text has passed the check.
       o.controls.push_back({static_cast<int>(code), v[1]});
       return true;
     }},
    {"--map", "FILE", kPoll | kHistory, false,
     "a register map (JSON): each record line gains \"values\",\n"
     "{name: number}; checked against the layout file beside\n"
     "the module (mirvane_tq8031.layout.json)",
     [](const Values& v, HostOptions& o, std::string&) { return Text(o.map_path, v); }},
    {"--map", "FILE", kMap, false, "the register map to check and list",
     [](const Values& v, HostOptions& o, std::string&) { return Text(o.map_path, v); }},
    {"--template", nullptr, kMap, false, "print a map naming every register the module polls",
     [](const Values&, HostOptions& o, std::string&) { return o.map_template = true; }},
    {"--rs485", nullptr, kPoll, false, "switch the port's RS-485 mode on (RTS high while sending)",
     [](const Values&, HostOptions& o, std::string&) { return o.rs485 = true; }},
    {"--discard-echo", nullptr, kPoll, false, "drop the echo of our own frames (2-wire adapters)",
     [](const Values&, HostOptions& o, std::string&) { return o.discard_echo = true; }},
    {"--read", "learned|watch", kPoll, false,
     "when a line is read for an answer: learned (default) reads\n"
     "once when the answer can be complete, from the timing of\n"
     "earlier rounds; watch, a diagnostic for comparison, wakes\n"
     "for the bytes as they arrive and learns nothing",
     [](const Values& v, HostOptions& o, std::string& error) {
       // Checked against both words first, so that below anything but watch can only be learned.
       if (v[0] != "learned" && v[0] != "watch") {
         error = "--read must be learned or watch, not '" + v[0] + "'";
         return false;
       }
       o.read_watch = v[0] == "watch";
       return true;
     }},
    {"--metrics", "PATH", kPoll, false,
     "after every round, replace PATH with the host's figures in\n"
     "Prometheus text format (for node_exporter's textfile collector)",
     [](const Values& v, HostOptions& o, std::string&) { return Text(o.metrics_path, v); }},
    {"--trace", "PATH|off", kPoll | kInfo, false,
     "where the module's trace goes: a file (appended), or off\n"
     "(default: standard output)",
     ReadTrace},
    {"--trace", "PATH|off", kCheck, false,
     "where the module's trace goes: a file (appended), or off\n"
     "(default: off)",
     ReadTrace},
    {"--csv", nullptr, kHistory, false, "CSV with a header line instead of JSON lines",
     [](const Values&, HostOptions& o, std::string&) { return o.csv = true; }},
    {"--columns", "LIST", kHistory, false,
     "the CSV's columns, in order: id, time, device,\n"
     "data_id, record_id, hex and the map's value names\n"
     "(their unit in the header); without it the columns\n"
     "are id,time,data_id,record_id,hex and the values",
     [](const Values& v, HostOptions& o, std::string& error) {
       return ReadColumns(v[0], o, error);
     }},
    {"--require-devices", nullptr, kCheck, false, "a site file that names no devices fails",
     [](const Values&, HostOptions& o, std::string&) { return o.require_devices = true; }},
    // The web console's users file.
    {"--users", "FILE", kPasswd, false,
     "the users file (created with mode 0600 when missing;\n"
     "the site file's \"http\": {\"users_file\": ...})",
     [](const Values& v, HostOptions& o, std::string&) { return Text(o.users_path, v); }},
    {"--delete", nullptr, kPasswd, false, "remove NAME from the file instead",
     [](const Values&, HostOptions& o, std::string&) { return o.passwd_delete = true; }},
    {"--log-level", "LEVEL", kAll, false,
     "error, warning, info (default) or debug: the least severe\n"
     "of qrxhost's messages that are shown",
     [](const Values& v, HostOptions& o, std::string& error) {
       const auto level = ParseLogLevel(v[0]);
       if (!level) {
         error = "--log-level must be error, warning, info or debug, not '" + v[0] + "'";
         return false;
       }
       o.log_level = *level;
       return true;
     }},
};

const OptionRow* FindOption(const std::string& name, Command command) {
  for (const OptionRow& entry : kOptions) {
    // The same name can have several rows, so a name that matches with the wrong command bit does
    // not end the search.
    if (name == entry.name && (entry.commands & MaskOf(command)) != 0) return &entry;
  }
  return nullptr;
}

// Looks at the rows of all commands. ReadOption uses it only to word its error: an option that
// exists elsewhere is named as wrong for this command, not simply as unknown.
bool IsKnownOption(const std::string& name) {
  for (const OptionRow& entry : kOptions) {
    if (name == entry.name) return true;
  }
  return false;
}

// "poll" is found here like the others, so polling can be asked for with or without its word.
// "help" is not in the table and must be tested for before this call.
std::optional<Command> CommandNamed(const std::string& word) {
  for (const CommandRow& entry : kCommands) {
    if (word == entry.word) return entry.command;
  }
  return std::nullopt;
}

// Walks the arguments once, from index 1, past the program's name. Peek and Next do not check the
// end, so a caller asks Done first. An argc of 0 counts as done at once.
class ArgReader {
 public:
  ArgReader(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}
  bool Done() const { return next_ >= argc_; }
  std::string Peek() const { return argv_[next_]; }
  std::string Next() { return argv_[next_++]; }

 private:
  int argc_;
  const char* const* argv_;
  int next_ = 1;
};

std::string HelpHint(Command command) {
  return command == Command::kPoll ? "see --help"
                                   : std::string("see qrxhost help ") + RowOf(command).word;
}

// Splits "--name=value" and gathers the values the option takes.
bool ReadOption(const std::string& arg, ArgReader& args, HostOptions& o,
                std::set<const OptionRow*>& seen, std::string& error) {
  // Splits at the first equals sign only, so "--mqtt=a=b" gives the name "--mqtt" and the value
  // "a=b". Without one, substr takes the whole argument as the name.
  const auto equals = arg.find('=');
  const std::string name = arg.substr(0, equals);
  const OptionRow* entry = FindOption(name, o.command);
  if (entry == nullptr) {
    // Three wordings: "--csv" given to info reads "unknown option --csv for the info command",
    // given to polling "unknown option --csv for polling", and a name no command has gets neither
    // ending.
    error = "unknown option " + name +
            (IsKnownOption(name) && o.command != Command::kPoll
                 ? std::string(" for the ") + RowOf(o.command).word + " command"
             : IsKnownOption(name) ? " for polling"
                                   : "") +
            " (" + HelpHint(o.command) + ")";
    return false;
  }
  const int count = ValueCount(*entry);
  Values values;
  if (equals != std::string::npos) {
    // A flag with an equals sign is refused even when nothing follows it, as in "--csv=".
    if (count == 0) {
      error = name + " takes no value";
      return false;
    }
    // Fills the first value only. For an option of two, "--control=7" leaves the JSON to be taken
    // from the next argument. An empty text after the sign counts as a value.
    values.push_back(arg.substr(equals + 1));
  }
  // The next arguments are taken whatever they look like, which lets "--since -1h" and "--records
  // -" work. It also means that in "--port --rs485" the second word becomes the port's path.
  while (static_cast<int>(values.size()) < count) {
    if (args.Done()) {
      error = name + (count == 1 ? " needs a value" : std::string(" needs ") + entry->value_names);
      return false;
    }
    values.push_back(args.Next());
  }
  // The insert comes first in the condition, so each row is noted on first sight. Rows are
  // compared by address; a second occurrence is refused before apply runs, so the first value is
  // not overwritten.
  if (!seen.insert(entry).second && !entry->repeatable) {
    error = name + " is given twice; it takes one " + (count == 0 ? "flag" : "value");
    return false;
  }
  return entry->apply(values, o, error);
}

bool CheckPoll(const HostOptions& o, std::string& error) {
  if (!o.site_path.empty()) {
    // What a site file states per device cannot also come from the command line. Options left out
    // of this test, such as --interval, --timeout and --max-failures, may go with --site.
    if (!o.port_path.empty() || !o.config_path.empty() || !o.module_path.empty() ||
        !o.controls.empty() || o.data_id_given || o.rs485 || o.discard_echo ||
        !o.map_path.empty()) {
      error =
          "--site lists the devices; --port, --config, --module, --data-id, --control, "
          "--rs485, --discard-echo and --map belong in it";
      return false;
    }
  } else if (o.port_path.empty()) {
    error =
        "--port or --site is required (a serial device such as /dev/ttyUSB0, or a "
        "pseudo-terminal)";
    return false;
  }
  // --once fixes the number of rounds itself, so another bound would contradict it.
  if (o.once && (o.rounds || o.max_failures)) {
    error = "--once is one round per device; it does not go with --rounds or --max-failures";
    return false;
  }
  if (o.once && !o.controls.empty()) {
    error = "--once only polls: it sends no control, so it does not go with --control";
    return false;
  }
  // ReadSeconds lets 0 through, and a device given no time at all could not answer.
  if (o.timeout_s <= 0) {
    error = "--timeout must be more than 0 seconds";
    return false;
  }
  return true;
}

// The control command's positional words: anything that is not an option, a negative
// code included.
bool IsControlWord(const std::string& arg) {
  // An empty argument and a lone dash count as words. JSON such as {"a":1} does not start with a
  // dash and is a word as well.
  if (arg.size() < 2 || arg[0] != '-') return true;
  long long code = 0;
  // Tells "-5", a code, from "--timeout", an option: only the first parses as a whole number.
  return ParseInt(arg, LLONG_MIN, LLONG_MAX, code);
}

bool CheckControl(const HostOptions& o, std::string& error) {
  // The two tests are equal when both options are given or neither is, and each case is an error.
  if (o.site_path.empty() == o.port_path.empty()) {
    error = "control needs --site FILE or --port PATH (one of them)";
    return false;
  }
  // Three words are DEVICE CODE JSON; with --port the device follows from the path, which leaves
  // two. RunControl indexes the words without checking, so this count must hold before it runs.
  const std::size_t expected = o.site_path.empty() ? 2 : 3;
  if (o.control_words.size() != expected) {
    error = o.site_path.empty() ? "control --port PATH needs CODE JSON"
                                : "control --site FILE needs DEVICE CODE JSON";
    return false;
  }
  if (o.control_socket == "off") {
    error = "control sends through --control-socket PATH; it cannot be off";
    return false;
  }
  if (o.timeout_s <= 0) {
    error = "--timeout must be more than 0 seconds";
    return false;
  }
  return true;
}

// Expects `error` to be empty on entry: the cases that break out of the switch report success by
// its still being empty. Where several rules are broken, the first in the chain is the one told.
bool CheckCommand(const HostOptions& o, std::string& error) {
  switch (o.command) {
    case Command::kPoll:
      return CheckPoll(o, error);
    case Command::kHistory:
      if (o.history_path.empty()) {
        error = "history needs --history PATH";
      } else if (o.history_columns && !o.csv) {
        error = "--columns picks the columns of --csv; give --csv with it";
      } else if (o.history_since && o.history_until && *o.history_until <= *o.history_since) {
        error = "--until must be later than --since (records taken before --until are listed)";
      }
      break;
    case Command::kCheck:
      // Refuses both and neither at once, as the comparison in CheckControl does.
      if (o.site_path.empty() == o.config_path.empty()) {
        error = "check needs --site FILE or --config FILE (one of them)";
      } else if (!o.site_path.empty() && (!o.module_path.empty() || o.data_id_given)) {
        error = "check --site takes the module and data identifiers from the site file";
      } else if (o.require_devices && o.site_path.empty()) {
        error = "--require-devices goes with --site";
      }
      break;
    case Command::kMap:
      // True on both sides means --template and --map were both given; false on both sides means
      // neither was.
      if (o.map_template == !o.map_path.empty())
        error = "map needs either --template or --map FILE";
      break;
    case Command::kControls:
      if (!o.site_path.empty() && !o.module_path.empty())
        error = "controls --site takes each device's module from the site file";
      break;
    case Command::kControl:
      return CheckControl(o, error);
    case Command::kPasswd:
      if (o.users_path.empty()) {
        error = "passwd needs --users FILE";
      } else if (o.passwd_words.size() != 1) {
        error = "passwd needs one user NAME";
      }
      break;
    // These need no option and have no combination to refuse.
    case Command::kStatus:
    case Command::kInfo:
    case Command::kHelp:
    case Command::kVersion:
      break;
  }
  return error.empty();
}

// "help", "help COMMAND": the rest of the line names the command.
bool ReadHelpCommand(ArgReader& args, HostOptions& o, std::string& error) {
  o.command = Command::kHelp;
  // Set first, so that a bare "help" returns with the overview chosen; it is cleared only once a
  // command has been named and nothing follows it.
  o.help_overview = true;
  if (args.Done()) return true;
  const std::string word = args.Next();
  // "help help" ends in the error below, since the table has no such command.
  const auto command = CommandNamed(word);
  if (!command) {
    error = "no command '" + word + "' (qrxhost help lists them)";
    return false;
  }
  if (!args.Done()) {
    error = "unexpected argument '" + args.Peek() + "' after help " + word;
    return false;
  }
  o.help_overview = false;
  o.help_for = *command;
  return true;
}

std::string Padded(std::string text, std::size_t width) {
  // Keeps at least two spaces before the next column. With width 24, a head of 22 characters still
  // fits; "  --commit-window SECONDS" has 25, so its help starts on a new line, indented by 24.
  if (text.size() + 2 > width) return text + "\n" + std::string(width, ' ');
  text.resize(width, ' ');
  return text;
}

std::string OptionsHelp(Command command) {
  // The column where help texts start; both the padded heads and the continuation lines use it, so
  // they stay aligned.
  constexpr std::size_t kColumn = 24;
  std::string text;
  for (const OptionRow& entry : kOptions) {
    if ((entry.commands & MaskOf(command)) == 0) continue;
    std::string head = std::string("  ") + entry.name;
    if (entry.value_names != nullptr) head += std::string(" ") + entry.value_names;
    text += Padded(head, kColumn);
    // Copies the help character by character to indent after each newline, which puts a row's
    // later lines under its first.
    for (const char* p = entry.help; *p != '\0'; ++p) {
      text += *p;
      if (*p == '\n') text += std::string(kColumn, ' ');
    }
    text += '\n';
  }
  // Added by hand because ParseHostOptions handles these two itself and they have no row in the
  // table.
  text += Padded("  -h, --help", kColumn) + "this text\n";
  return text;
}

// Puts two spaces before every line and ends with a newline. The text must not end in a newline of
// its own, or a line of two spaces would follow.
std::string Indented(const char* lines) {
  std::string text = "  ";
  for (const char* p = lines; *p != '\0'; ++p) {
    text += *p;
    if (*p == '\n') text += "  ";
  }
  return text + "\n";
}

}  // namespace

// `o` and `error` should come in fresh: neither is reset here, and a command set in `o` beforehand
// stands when the line names none.
bool ParseHostOptions(int argc, const char* const* argv, HostOptions& o, std::string& error) {
  ArgReader args(argc, argv);
  if (!args.Done()) {
    const std::string first = args.Peek();
    // "help" is special only as the first argument; later it is an ordinary word.
    if (first == "help") {
      args.Next();
      return ReadHelpCommand(args, o, error);
    }
    // A first argument that names no command, such as --port, is only peeked at and stays for the
    // loop below.
    if (const auto command = CommandNamed(first)) {
      o.command = *command;
      args.Next();
    }
  }
  // Lives across the whole line, so that ReadOption can notice a second occurrence.
  std::set<const OptionRow*> seen;
  while (!args.Done()) {
    const std::string arg = args.Next();
    if (arg == "-h" || arg == "--help") {
      // Saved before the command is overwritten: "history --help" shows the help of history.
      // Returning here skips CheckCommand, so help works without the options the command requires.
      // Errors in earlier arguments still come first.
      o.help_for = o.command;
      o.command = Command::kHelp;
      return true;
    }
    if (arg == "--version") {
      o.command = Command::kVersion;
      return true;
    }
    // Placed after the tests for help and version, so -h is not taken for a word, and before the
    // dash tests below, which would refuse a negative code such as -5.
    if (o.command == Command::kControl && IsControlWord(arg)) {
      o.control_words.push_back(arg);
      continue;
    }
    // A user name starting with a dash cannot be given, as it would be read as an option.
    if (o.command == Command::kPasswd && (arg.empty() || arg[0] != '-')) {
      o.passwd_words.push_back(arg);
      continue;
    }
    // Other commands take no loose words. An empty argument and a lone dash end here too.
    if (arg.size() < 2 || arg[0] != '-') {
      error = "unexpected argument '" + arg + "' (" + HelpHint(o.command) + ")";
      return false;
    }
    // Refuses options with one dash, and "--" by itself, which has only two characters.
    if (arg.size() < 3 || arg[1] != '-') {
      error = "unknown option " + arg + " (" + HelpHint(o.command) + ")";
      return false;
    }
    if (!ReadOption(arg, args, o, seen, error)) return false;
  }
  // Runs last, when the order of the options no longer matters.
  return CheckCommand(o, error);
}

std::string HostUsage(Command command) {
  const CommandRow& entry = RowOf(command);
  std::string summary = entry.summary;
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  std::string text = "Usage:\n" + Indented(entry.synopsis) + "\n" + summary + ".\n\n";
  text += "Options:\n" + OptionsHelp(command);
  if (command == Command::kPoll) {
    text +=
        "\nStandard output carries the module's trace (see --trace); qrxhost's own\n"
        "messages go to standard error. SIGINT, SIGTERM or SIGHUP end the program\n"
        "cleanly.\n"
        "Other commands: qrxhost help.\n";
  }
  if (command == Command::kControl) {
    text +=
        "\nA CODE is a whole number and JSON the request's object. The request goes\n"
        "through the running host's socket when one answers; when none does and the\n"
        "device's port is free, qrxhost opens the port and sends it itself.\n"
        "Exit status: 0 acknowledged; 1 not sent (no host answers and the port is\n"
        "held, or the request could not be sent); 2 the command line was not\n"
        "understood; 3 refused (by the host or the device, or not recognised);\n"
        "5 the outcome is not known (no answer in time).\n";
  }
  if (command == Command::kPasswd) {
    text +=
        "\nThe password is read from the terminal without echo, twice, or as one line\n"
        "of standard input when that is not a terminal; it is never taken from the\n"
        "command line. It has at least 10 characters. The file is replaced whole\n"
        "(mode 0600); the other users' lines and comments are kept.\n";
  }
  return text;
}

std::string HostOverview() {
  std::string text = "Usage:\n";
  for (const CommandRow& entry : kCommands) text += Indented(entry.synopsis);
  text += "  qrxhost help [COMMAND]\n  qrxhost --version\n\nCommands:\n";
  for (const CommandRow& entry : kCommands) {
    // The width of 12 suits the longest word: "  controls" has 10 characters, which with two
    // spaces just fits, so no summary moves to a line of its own. A longer command word would need
    // a wider column.
    text += Padded(std::string("  ") + entry.word, 12) + entry.summary + "\n";
  }
  text +=
      "\nPolling is the command without a word; qrxhost help COMMAND (or\n"
      "qrxhost COMMAND --help) shows a command's options.\n";
  return text;
}

std::string HostVersion() { return std::string("qrxhost ") + QRX_VERSION; }

// Gives the two tables as data. An option whose row serves several commands is listed under each
// of them.
std::vector<HostCommandDoc> HostCommandDocs() {
  std::vector<HostCommandDoc> commands;
  for (const CommandRow& command : kCommands) {
    HostCommandDoc doc{command.word, command.synopsis, command.summary, {}};
    for (const OptionRow& entry : kOptions) {
      if ((entry.commands & MaskOf(command.command)) == 0) continue;
      // A flag's missing value names become an empty string, so the reader of these docs meets no
      // null pointer.
      doc.options.push_back({entry.name, entry.value_names == nullptr ? "" : entry.value_names,
                             entry.help, entry.repeatable});
    }
    commands.push_back(std::move(doc));
  }
  return commands;
}
