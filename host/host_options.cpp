/*
 * Turns the command line into a HostOptions, or into an error text. ParseHostOptions settles the
 * command from the first argument, then passes each option to ReadOption, which draws values from
 * the shared ArgReader and hands them to small readers that check the range. The command must be
 * known first, because ReadOption accepts some options for one command only. Checks that involve
 * several options wait until all arguments are read, so the order of options does not matter. On
 * failure the options may be partly filled.
 */
#include "host_options.h"

#include <climits>

#include "numbers.h"

namespace {

// The limit is repeated as text in ReadSeconds's message and must be changed there too.
constexpr double kMaxSeconds = 86400.0;

// Walks the arguments once, from index 1 because argv[0] is the program. Next() does not check the
// end, so callers ask Done() first.
class ArgReader {
 public:
  ArgReader(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}
  bool Done() const { return next_ >= argc_; }
  std::string Next() { return argv_[next_++]; }
  // Takes the next argument as it stands, even one starting with '-', which lets "--control -5 {}"
  // and "--records -" work.
  bool Value(const std::string& flag, std::string& value, std::string& error) {
    if (Done()) {
      error = flag + " needs a value";
      return false;
    }
    value = Next();
    return true;
  }

 private:
  int argc_;
  const char* const* argv_;
  int next_ = 1;
};

// The UINT32_MAX limit given to ParseUnsigned is what makes the narrowing cast lossless.
bool ReadDataId(const std::string& flag, const std::string& text, std::uint32_t& id,
                std::string& error) {
  std::uint64_t value = 0;
  if (!ParseUnsigned(text, UINT32_MAX, value)) {
    error = flag + " must be a whole number from 0 to 4294967295, not '" + text + "'";
    return false;
  }
  id = static_cast<std::uint32_t>(value);
  return true;
}

// Zero passes here; ParseHostOptions rejects it later for the timeout when polling, while an
// interval of 0 is valid.
bool ReadSeconds(const std::string& flag, const std::string& text, double& seconds,
                 std::string& error) {
  if (!ParseSeconds(text, kMaxSeconds, seconds)) {
    error = flag + " must be a number of seconds from 0 to 86400, not '" + text + "'";
    return false;
  }
  return true;
}

// Reads two arguments, the code and the JSON text. The text is kept unparsed, and requests are
// appended, so repeated options keep their command-line order.
bool ReadControl(ArgReader& args, std::vector<ControlRequest>& controls, std::string& error) {
  std::string code_text, json;
  if (!args.Value("--control", code_text, error)) return false;
  if (args.Done()) {
    error = "--control needs a code and a JSON text";
    return false;
  }
  json = args.Next();
  long long code = 0;
  if (!ParseInt(code_text, INT_MIN, INT_MAX, code)) {
    error = "--control code must be a whole number, not '" + code_text + "'";
    return false;
  }
  controls.push_back({static_cast<int>(code), json});
  return true;
}

constexpr double kMaxCommitWindow = 10.0;
// These limits, like the one above, are also written out in ReadHistoryOption's messages and in
// HostUsage.
constexpr std::uint64_t kMaxKeepDays = 36500;
constexpr std::uint64_t kMinKeepBytes = 1024 * 1024;

// A size: a whole number of bytes, or of KiB, MiB or GiB with the suffix K, M or G.
bool ParseSize(const std::string& text, std::uint64_t& bytes) {
  // For example, "2M" gives unit 1048576 and digits "2", so bytes becomes 2097152. Without a
  // suffix the unit stays 1.
  std::uint64_t unit = 1;
  std::string digits = text;
  if (!digits.empty()) {
    const char last = digits.back();
    if (last == 'K' || last == 'M' || last == 'G') {
      // The largest product, 1073741824, still fits a 32-bit unsigned; a bigger unit would need
      // 64-bit factors.
      unit = last == 'K' ? 1024u : last == 'M' ? 1024u * 1024u : 1024u * 1024u * 1024u;
      digits.pop_back();
    }
  }
  std::uint64_t value = 0;
  // Dividing the limit by the unit keeps the multiplication below from overflowing: with K, the
  // largest number accepted is UINT64_MAX / 1024.
  if (!ParseUnsigned(digits, UINT64_MAX / unit, value)) return false;
  bytes = value * unit;
  return true;
}

// Handles three options; whatever is neither --commit-window nor --keep-days is read as
// --keep-size, so the caller must pass no other.
bool ReadHistoryOption(const std::string& arg, const std::string& value, HostOptions& o,
                       std::string& error) {
  if (arg == "--commit-window") {
    if (!ParseSeconds(value, kMaxCommitWindow, o.commit_window_s)) {
      error = "--commit-window must be a number of seconds from 0 to 10, not '" + value + "'";
      return false;
    }
    return true;
  }
  if (arg == "--keep-days") {
    std::uint64_t days = 0;
    // ParseUnsigned gets only an upper limit, so zero is ruled out separately.
    if (!ParseUnsigned(value, kMaxKeepDays, days) || days == 0) {
      error = "--keep-days must be a whole number of days from 1 to 36500, not '" + value + "'";
      return false;
    }
    o.keep_days = static_cast<int>(days);
    return true;
  }
  std::uint64_t bytes = 0;
  if (!ParseSize(value, bytes) || bytes < kMinKeepBytes) {
    error = "--keep-size must be a size of at least 1M (bytes, or a number with K, M or G), not '" +
            value + "'";
    return false;
  }
  o.keep_bytes = bytes;
  return true;
}

// Options tied to a command match only under it: --csv while polling falls through to the
// unknown-option error. Plain paths are stored without being checked.
bool ReadOption(const std::string& arg, ArgReader& args, HostOptions& o, std::string& error) {
  std::string value;
  if (arg == "--module") return args.Value(arg, o.module_path, error);
  if (arg == "--port") return args.Value(arg, o.port_path, error);
  if (arg == "--site") return args.Value(arg, o.site_path, error);
  if (arg == "--config") return args.Value(arg, o.config_path, error);
  if (arg == "--records") return args.Value(arg, o.records_path, error);
  if (arg == "--history") return args.Value(arg, o.history_path, error);
  if (arg == "--control") return ReadControl(args, o.controls, error);
  if (arg == "--map") return args.Value(arg, o.map_path, error);
  if (arg == "--template" && o.command == HostOptions::Command::kMap) {
    o.map_template = true;
    return true;
  }
  // The conditional picks which of the two flags is set; neither takes a value.
  if (arg == "--rs485" || arg == "--discard-echo") {
    (arg == "--rs485" ? o.rs485 : o.discard_echo) = true;
    return true;
  }
  if (arg == "--csv" && o.command == HostOptions::Command::kHistory) {
    o.csv = true;
    return true;
  }
  if (arg == "--commit-window" || arg == "--keep-days" || arg == "--keep-size") {
    return args.Value(arg, value, error) && ReadHistoryOption(arg, value, o, error);
  }
  // Rejected before a value is taken, so a mistyped last option is called unknown rather than
  // short of a value. An option handled further down must be listed here as well.
  if (arg != "--data-id" && arg != "--rounds" && arg != "--interval" && arg != "--timeout" &&
      arg != "--max-failures") {
    error = "unknown option " + arg + " (see --help)";
    return false;
  }
  if (!args.Value(arg, value, error)) return false;
  if (arg == "--data-id") {
    std::uint32_t id = 0;
    if (!ReadDataId(arg, value, id, error)) return false;
    // The identifier goes to two places: data_id, and history_data_id, which RunHistory passes on
    // as its filter. data_id_given records that the option was used, whatever its value, for the
    // --site check.
    o.data_id = id;
    o.data_id_given = true;
    o.history_data_id = id;
    return true;
  }
  if (arg == "--rounds") {
    std::uint64_t rounds = 0;
    // Zero is accepted here, unlike for --max-failures, since it asks for no polling at all.
    if (!ParseUnsigned(value, UINT64_MAX, rounds)) {
      error = "--rounds must be a whole number, not '" + value + "'";
      return false;
    }
    o.rounds = rounds;
    return true;
  }
  if (arg == "--max-failures") {
    std::uint64_t failures = 0;
    if (!ParseUnsigned(value, UINT64_MAX, failures) || failures == 0) {
      error = "--max-failures must be a whole number from 1, not '" + value + "'";
      return false;
    }
    o.max_failures = failures;
    return true;
  }
  if (arg == "--interval") return ReadSeconds(arg, value, o.interval_s, error);
  // Only --timeout can reach this line, because the list above let no other option through.
  return ReadSeconds(arg, value, o.timeout_s, error);
}

}  // namespace

bool ParseHostOptions(int argc, const char* const* argv, HostOptions& o, std::string& error) {
  ArgReader args(argc, argv);
  // A command word counts only as the first argument. If it is none of the three, it is left
  // unread for the loop below, which treats it as an option or rejects it.
  if (!args.Done()) {
    const std::string first = argv[1];
    if (first == "history") o.command = HostOptions::Command::kHistory;
    if (first == "info") o.command = HostOptions::Command::kInfo;
    if (first == "map") o.command = HostOptions::Command::kMap;
    if (o.command != HostOptions::Command::kPoll) args.Next();
  }
  while (!args.Done()) {
    const std::string arg = args.Next();
    // Help ends parsing at once, skipping later arguments and the checks below; an error in an
    // earlier argument has already returned.
    if (arg == "-h" || arg == "--help") {
      o.command = HostOptions::Command::kHelp;
      return true;
    }
    if (arg.empty() || arg[0] != '-') {
      error = "unexpected argument '" + arg + "' (see --help)";
      return false;
    }
    if (!ReadOption(arg, args, o, error)) return false;
  }
  // A site file names its own devices, so options describing a single device conflict with it,
  // while --rounds or --history may still accompany it.
  if (o.command == HostOptions::Command::kPoll && !o.site_path.empty()) {
    if (!o.port_path.empty() || !o.config_path.empty() || !o.module_path.empty() ||
        !o.controls.empty() || o.data_id_given || !o.map_path.empty()) {
      error =
          "--site lists the devices; --port, --config, --module, --data-id, --control and "
          "--map belong in it";
      return false;
    }
  } else if (o.command == HostOptions::Command::kPoll && o.port_path.empty()) {
    error =
        "--port or --site is required (a serial device such as /dev/ttyUSB0, or a "
        "pseudo-terminal)";
    return false;
  }
  if (o.command == HostOptions::Command::kHistory && o.history_path.empty()) {
    error = "history needs --history PATH";
    return false;
  }
  // Both sides are equal when both options are given (true == true) or neither is (false ==
  // false), so exactly one must be present.
  if (o.command == HostOptions::Command::kMap && o.map_template == !o.map_path.empty()) {
    error = "map needs either --template or --map FILE";
    return false;
  }
  if (o.timeout_s <= 0 && o.command == HostOptions::Command::kPoll) {
    error = "--timeout must be more than 0 seconds";
    return false;
  }
  return true;
}

// The defaults and limits in this text are typed by hand, so a changed constant above needs a
// matching edit here.
std::string HostUsage() {
  return R"(Usage:
  qrxhost --port PATH [options]        poll a device on a serial line
  qrxhost --site FILE [options]        poll the devices a site file lists
  qrxhost history --history PATH [--data-id N] [--csv] [--map FILE]
                                       print stored records, oldest first; with
                                       a register map, their values too
  qrxhost map --template [--module PATH]
                                       print a register map naming every
                                       register the module polls, one byte each
  qrxhost map --map FILE [--module PATH]
                                       check a register map and list its
                                       entries with their units
  qrxhost info [--module PATH] [--config PATH] [--data-id N]
                                       load the module, make and configure a
                                       device, and print its settings

Polling options:
  --module PATH        driver module (default: mirvane_tq8031.so beside qrxhost,
                       or in ../lib/qrx/modules/ of its installation)
  --port PATH          serial device or pseudo-terminal the device is on
  --config PATH        the device's JSON configuration, handed whole to the
                       device; its member "address" (0-255) sets the bus address
  --data-id N          the device's data identifier (default 1)
  --rounds N           stop after N completed poll rounds (default: until
                       interrupted; 0: no polling, controls only)
  --interval SECONDS   from the start of one round to the start of the next
                       (default 0: back to back)
  --timeout SECONDS    the longest silence of the device before the exchange is
                       abandoned (default 1; at least two characters' time at
                       the line's baud rate)
  --max-failures N     give a device up after N rounds in a row were abandoned
                       (default: never); the exit status is 4 when one was,
                       so a bounded run against a dead device ends
  --records PATH       append a JSON line for every record published and every
                       control request ("-" for standard output)
  --history PATH       SQLite database for history and the record cache; a cached
                       record is handed back to the device at start
  --commit-window SECONDS
                       records are committed to the history together, at most
                       this long after the first of them (default 0.25; 0 to
                       10); a power cut loses at most this much
  --keep-days N        delete history rows taken more than N days ago
  --keep-size SIZE     keep the history's database at about SIZE (K, M or G;
                       at least 1M), deleting the oldest rows; a device's
                       latest row is always kept
  --control CODE JSON  a control request, run before polling (repeatable);
                       the exit status is 3 when one is not acknowledged
  --map FILE           a register map (JSON): each record line gains "values",
                       {name: number}; checked against the layout file beside
                       the module (mirvane_tq8031.layout.json)
  --rs485              switch the port's RS-485 mode on (RTS high while sending)
  --discard-echo       drop the echo of our own frames (2-wire adapters)
  --site FILE          the devices to poll, instead of --port, --config,
                       --module, --data-id, --control and --map:
                       {"devices": [{"name": "boiler", "port": "/dev/ttyUSB0",
                         "data_id": 300, "config": {"address": 5},
                         "map": "boiler-map.json",
                         "controls": [{"code": 320, "request": {...}}]}, ...],
                        "ports": {"/dev/ttyUSB0": {"discard_echo": true,
                          "rs485": {"enabled": true, "rts_on_send": true,
                                    "rts_after_send": false,
                                    "delay_before_send_ms": 0,
                                    "delay_after_send_ms": 0}}}}
                       devices on one port are polled in turn, ports side by
                       side; --rounds, --interval and --timeout apply to each
  -h, --help           this text

Standard output carries the module's trace; qrxhost's own messages go to
standard error. SIGINT, SIGTERM or SIGHUP end the program cleanly.
)";
}
