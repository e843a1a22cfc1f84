/*
 * Turns the simulator's command line into ProgramOptions, and holds the help text beside it. The
 * work is table-driven: ParseArguments has OptionTable build one entry per option, looks each
 * argument up by name, applies the entry's rules on values and repeats, then runs its function,
 * which writes straight into the options. Those functions share the small setters above the table,
 * and all report alike: an empty string is success, anything else is the message. The first
 * problem ends the parse and the half-filled options are dropped, so a setter need not undo what
 * it wrote. Checks across several options and defaults that depend on others wait until all
 * arguments are read, so the order of options does not matter to them.
 */
#include "cli.h"

#include <functional>
#include <set>
#include <string_view>

#include "line_timing.h"
#include "numbers.h"

namespace tq8031sim {
namespace {

using Apply = std::function<std::string(ProgramOptions&, const std::string&)>;

// One row of the option table: how an option is spelled and what may accompany it, which
// ParseArguments enforces before `apply` runs. A function for an option without a value is handed
// "" and can ignore it.
struct OptionDef {
  // With its leading dashes, as typed; "-h" is turned into "--help" before the lookup and has no
  // row.
  std::string name;
  bool takes_value;
  // False makes a second use an error. Options that collect (--address, --drift, --writable) set
  // it, and --help does because asking twice does no harm.
  bool repeatable;
  Apply apply;  // returns an error message, empty on success
};

// The upper bounds the setters enforce. UsageText repeats some of them as plain text (10000 for
// --answer-delay-ms, 1000 for --burst-ms), so a change here needs one there.
constexpr std::uint64_t kMaxChunk = 65535;
// Ten minutes; bounds --chunk-gap-ms as well as --delay-ms.
constexpr std::uint64_t kMaxDelayMs = 600000;
constexpr std::uint64_t kMaxAnswerDelayMs = 10000;
constexpr std::uint64_t kMaxBurstMs = 1000;

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Reads a whole number within min..max; `out` is written only on success. ParseDecimal is given
// the upper bound, the lower one is checked here, and both go into the message: "0" for --chunk
// gives "'0' is not a whole number 1..65535".
std::string SetNumber(const std::string& value, std::uint64_t min, std::uint64_t max,
                      std::uint64_t& out) {
  const auto n = ParseDecimal(value, max);
  if (!n || *n < min) {
    return Quoted(value) + " is not a whole number " + std::to_string(min) + ".." +
           std::to_string(max);
  }
  out = *n;
  return "";
}

// SetNumber for a field of a narrower type. The cast does not check anything, so the caller's
// `max` must fit T: 255 for a std::uint8_t, 0xFFFFFFFF for a std::uint32_t. `out` keeps its value
// when the text is refused, which leaves a default in place.
template <typename T>
std::string SetUnsigned(const std::string& value, std::uint64_t min, std::uint64_t max, T& out) {
  std::uint64_t n = 0;
  std::string error = SetNumber(value, min, max, n);
  if (error.empty()) out = static_cast<T>(n);
  return error;
}

// ParseTrigger decides what is a trigger; the forms are spelled out again in the message, which
// has to follow when a form is added.
std::string SetTrigger(const std::string& text, Trigger& out) {
  const auto trigger = ParseTrigger(text);
  if (!trigger) {
    return Quoted(text) + " is not a trigger (always, never, rate:P with 0<=P<=1, nth:N, every:N)";
  }
  out = *trigger;
  return "";
}

// VALUE[@WHEN] as taken by --chunk and --delay-ms; without @WHEN the fault always fires.
template <typename T>
std::string SetValueAndTrigger(const std::string& text, std::uint64_t min, std::uint64_t max,
                               T& value, Trigger& trigger) {
  // Without an '@', `at` is npos and substr(0, npos) is the whole text, so one call reads the
  // number in both forms. "512@nth:3" gives the value 512 and the trigger text "nth:3"; "512"
  // alone gives 512 and Always.
  const std::size_t at = text.find('@');
  std::string error = SetUnsigned(text.substr(0, at), min, max, value);
  if (!error.empty()) return error;
  if (at == std::string::npos) {
    trigger = Trigger::Always();
    return "";
  }
  // An '@' with nothing after it hands ParseTrigger an empty text; it is not taken as a missing
  // trigger, which only the absence of '@' means.
  return SetTrigger(text.substr(at + 1), trigger);
}

// Adds a comma-separated list of AREA:REGISTER pairs to the writable set. `replaced` lives across
// calls: the first --writable drops the built-in defaults, later ones add to what the earlier ones
// gave. So "--writable 16:0 --writable 5:2" leaves exactly those two, and a lone "none" leaves the
// set empty.
std::string AddWritable(ProgramOptions& options, const std::string& text, bool& replaced) {
  if (!replaced) options.engine.writable.clear();
  replaced = true;
  // "none" adds nothing but does not clear what an earlier --writable gave; it is recognised only
  // as the whole text, not as an item of a list.
  if (text == "none") return "";
  std::size_t begin = 0;
  // `<=` rather than `<`, so that an empty item at the very end is still looked at: for "16:0,"
  // the second round starts at begin == size, reads "" and is refused. An empty list is refused
  // the same way.
  while (begin <= text.size()) {
    // find gives npos for the last item; the min turns that into the text's end, so `begin`
    // becomes size + 1 below and the loop stops. With npos left as it is, comma + 1 would wrap to
    // 0 and the loop would start over.
    const std::size_t comma = std::min(text.find(',', begin), text.size());
    const std::string item = text.substr(begin, comma - begin);
    const std::size_t colon = item.find(':');
    const auto area = ParseDecimal(item.substr(0, colon), 255);
    // An item without a colon must not reach substr(colon + 1): npos + 1 is 0, and "16" would be
    // read as area 16, register 16.
    const auto reg =
        colon == std::string::npos ? std::nullopt : ParseDecimal(item.substr(colon + 1), 255);
    // The order matters: `area` may be read only once it is known to hold a number. Both numbers
    // are at most 255 by now, so the casts to std::uint8_t below lose nothing.
    if (!area || !reg || !IsKnownArea(static_cast<unsigned>(*area))) {
      return Quoted(item) + " is not AREA:REGISTER (areas 5, 6, 11, 12, 16; registers 0..255)";
    }
    options.engine.writable.insert(
        {static_cast<std::uint8_t>(*area), static_cast<std::uint8_t>(*reg)});
    begin = comma + 1;
  }
  return "";
}

// Exact lower-case words only; `parity` is untouched when the text is none of them.
std::string SetParity(const std::string& text, Parity& parity) {
  if (text == "even") {
    parity = Parity::kEven;
  } else if (text == "odd") {
    parity = Parity::kOdd;
  } else if (text == "none") {
    parity = Parity::kNone;
  } else {
    return Quoted(text) + " is not a parity (even, odd, none)";
  }
  return "";
}

std::string SetOnOff(const std::string& text, bool& flag) {
  if (text == "on") {
    flag = true;
  } else if (text == "off") {
    flag = false;
  } else {
    return Quoted(text) + " is not on or off";
  }
  return "";
}

// Builds the table anew for each parse. The --writable entry keeps a reference to
// `writable_replaced`, so that variable must outlive the table; the other entries hold no state
// between calls.
std::vector<OptionDef> OptionTable(bool& writable_replaced) {
  std::vector<OptionDef> table = {
      {"--help", false, true,
       [](ProgramOptions& o, const std::string&) {
         o.help = true;
         return std::string();
       }},
      {"--pty", false, false,
       [](ProgramOptions& o, const std::string&) {
         o.use_pty = true;
         return std::string();
       }},
      {"--port", true, false,
       [](ProgramOptions& o, const std::string& v) {
         if (v.empty()) return std::string("the device path is empty");
         o.port = v;
         return std::string();
       }},
      {"--link", true, false,
       [](ProgramOptions& o, const std::string& v) {
         if (v.empty()) return std::string("the link path is empty");
         o.link = v;
         return std::string();
       }},
      {"--baud", true, false,
       [](ProgramOptions& o, const std::string& v) {
         // The bound only keeps the number small enough for the cast to unsigned; which rates are
         // accepted is IsSupportedBaud's decision. The list in the message is written by hand, as
         // is the one in UsageText.
         const auto n = ParseDecimal(v, 4000000);
         if (!n || !IsSupportedBaud(static_cast<unsigned>(*n))) {
           return Quoted(v) +
                  " is not a supported baud rate (300 600 1200 2400 4800 9600 19200 38400 "
                  "57600 115200 230400)";
         }
         o.line.baud = static_cast<unsigned>(*n);
         return std::string();
       }},
      {"--data-bits", true, false,
       [](ProgramOptions& o, const std::string& v) {
         return SetUnsigned(v, 7, 8, o.line.data_bits);
       }},
      {"--parity", true, false,
       [](ProgramOptions& o, const std::string& v) { return SetParity(v, o.line.parity); }},
      {"--address", true, true,
       [](ProgramOptions& o, const std::string& v) {
         std::uint8_t address = 0;
         std::string error = SetUnsigned(v, 0, 255, address);
         if (!error.empty()) return error;
         // Repeating --address is how several devices are given, so the parser's check for
         // repeated options does not cover it and equal addresses are caught here, by number.
         // "--address 5 --address 7" gives two devices; a second 5 is an error.
         for (std::uint8_t known : o.addresses) {
           if (known == address) return "bus address " + v + " given twice";
         }
         o.addresses.push_back(address);
         return std::string();
       }},
      {"--registers", true, false,
       [](ProgramOptions& o, const std::string& v) {
         if (v.empty()) return std::string("the file name is empty");
         o.registers_file = v;
         return std::string();
       }},
      {"--seed", true, false,
       [](ProgramOptions& o, const std::string& v) {
         return SetUnsigned(v, 0, 0xFFFFFFFFu, o.seed);
       }},
      {"--drift", true, true,
       [](ProgramOptions& o, const std::string& v) {
         std::string error;
         auto drift = ParseDrift(v, error);
         if (!drift) return error;
         // Added before the check, so that OverlapError sees the new drift together with all
         // earlier ones. If they overlap, its message fails the parse and the list is dropped with
         // the options.
         o.drifts.push_back(std::move(*drift));
         return OverlapError(o.drifts);
       }},
      {"--drift-seed", true, false,
       [](ProgramOptions& o, const std::string& v) {
         std::uint32_t seed = 0;
         std::string error = SetUnsigned(v, 0, 0xFFFFFFFFu, seed);
         if (error.empty()) o.drift_seed = seed;
         return error;
       }},
      {"--writable", true, true,
       [&writable_replaced](ProgramOptions& o, const std::string& v) {
         // The flag belongs to the parse, not to ProgramOptions: the options alone cannot tell a
         // default writable set from one the user gave.
         return AddWritable(o, v, writable_replaced);
       }},
      {"--etx", true, false,
       [](ProgramOptions& o, const std::string& v) {
         return SetOnOff(v, o.engine.etx_before_eot);
       }},
      {"--pace", false, false,
       [](ProgramOptions& o, const std::string&) {
         o.pace = true;
         return std::string();
       }},
      {"--chunk", true, false,
       [](ProgramOptions& o, const std::string& v) {
         // Sets two things at once: the chunk size and when chunking happens. The minimum of 1
         // matters, as chunks of 0 bytes would never get an answer out.
         return SetValueAndTrigger(v, 1, kMaxChunk, o.engine.faults.chunk_size,
                                   o.engine.faults[Fault::kChunk]);
       }},
      {"--chunk-gap-ms", true, false,
       [](ProgramOptions& o, const std::string& v) {
         return SetUnsigned(v, 0, kMaxDelayMs, o.engine.faults.chunk_gap_ms);
       }},
      {"--delay-ms", true, false,
       [](ProgramOptions& o, const std::string& v) {
         // Unlike a chunk size, a delay may be 0, which adds no wait.
         return SetValueAndTrigger(v, 0, kMaxDelayMs, o.engine.faults.delay_ms,
                                   o.engine.faults[Fault::kDelay]);
       }},
      {"--answer-delay-ms", true, false,
       [](ProgramOptions& o, const std::string& v) {
         std::string error;
         // The result is stored before `error` is looked at; that is fine because a message
         // returned here makes ParseArguments throw the options away.
         o.engine.answer_delay = ParseDelayRange(v, kMaxAnswerDelayMs, error);
         return error;
       }},
      {"--delay-seed", true, false,
       [](ProgramOptions& o, const std::string& v) {
         // Read into a local first, since `delay_seed` is optional and has to stay empty unless a
         // valid number was given: empty is what makes ParseArguments fall back to --seed.
         std::uint32_t seed = 0;
         std::string error = SetUnsigned(v, 0, 0xFFFFFFFFu, seed);
         if (error.empty()) o.delay_seed = seed;
         return error;
       }},
      {"--burst-ms", true, false,
       [](ProgramOptions& o, const std::string& v) {
         // Kept in nanoseconds so that fractions of a millisecond survive: "0.5" becomes 500000.
         // Zero is refused separately, because a period of 0 has no ticks to send on.
         const auto ns = ParseMillisecondsAsNs(v, kMaxBurstMs);
         if (!ns || *ns == 0) {
           return Quoted(v) + " is not a period above 0 and up to " + std::to_string(kMaxBurstMs) +
                  " ms (e.g. 4 or 0.5)";
         }
         o.burst_ns = *ns;
         return std::string();
       }},
      {"--log-timing", true, false,
       [](ProgramOptions& o, const std::string& v) {
         if (v.empty()) return std::string("the file name is empty");
         o.timing_log = v;
         return std::string();
       }},
      {"--fault-seed", true, false,
       [](ProgramOptions& o, const std::string& v) {
         // Takes the full 64-bit range, unlike the other seeds, which stop at 4294967295.
         return SetUnsigned(v, 0, UINT64_MAX, o.engine.faults.seed);
       }},
      {"--verbose", false, false,
       [](ProgramOptions& o, const std::string&) {
         o.verbose = true;
         return std::string();
       }},
      {"--log-reads", true, false,
       [](ProgramOptions& o, const std::string& v) {
         if (v.empty()) return std::string("the file name is empty");
         o.read_log = v;
         return std::string();
       }},
      {"--dump-registers", false, false,
       [](ProgramOptions& o, const std::string&) {
         o.dump_registers = true;
         return std::string();
       }},
  };
  // The faults that take nothing but a trigger differ only in which one they set, so their options
  // are generated, named by FaultName. kChunk and kDelay are left out because they carry a value
  // too and have entries of their own above. A new fault gets no option until it is listed here,
  // and its help text is written by hand in UsageText.
  for (Fault fault :
       {Fault::kBadChecksum, Fault::kBadHandshake, Fault::kSilent, Fault::kGarbage, Fault::kFlipEtx,
        Fault::kWrongAddress, Fault::kFlood, Fault::kShortReply, Fault::kNulChar}) {
    // `fault` is captured by value: the loop variable is gone by the time the function is called.
    table.push_back({"--" + std::string(FaultName(fault)), true, false,
                     [fault](ProgramOptions& o, const std::string& v) {
                       return SetTrigger(v, o.engine.faults[fault]);
                     }});
  }
  return table;
}

// Exact match only, so abbreviated options are unknown. The pointer leads into `table` and holds
// as long as the table lives unchanged; null when there is no such option.
const OptionDef* FindOption(const std::vector<OptionDef>& table, const std::string& name) {
  for (const OptionDef& def : table) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// Rules between options that no single entry can judge; run once, after the last argument. The
// first broken rule gives the message.
std::string CheckCombination(const ProgramOptions& options) {
  // Asking for help needs no line to serve, so --help alone passes.
  if (options.help) return "";
  if (options.use_pty && !options.port.empty()) return "--pty and --port exclude each other";
  if (!options.link.empty() && !options.use_pty) return "--link needs --pty";
  // --dump-registers prints and exits, so it is the one mode besides help that needs neither --pty
  // nor --port.
  if (!options.use_pty && options.port.empty() && !options.dump_registers) {
    return "say where to serve: --pty or --port PATH";
  }
  return "";
}

}  // namespace

// Reads the arguments, without the program's name, into options; nullopt and `error` at the first
// problem. On success `error` is left empty. --help does not end the parse: arguments after it are
// still checked, and an unknown one still fails.
std::optional<ProgramOptions> ParseArguments(const std::vector<std::string>& args,
                                             std::string& error) {
  ProgramOptions options;
  // Declared before `table`, whose --writable entry refers to it, so it is also destroyed after
  // it.
  bool writable_replaced = false;
  bool seed_given = false;
  const std::vector<OptionDef> table = OptionTable(writable_replaced);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Done before anything else so that the lookup, the repeat check and the messages know a
    // single name for help.
    std::string name = args[i] == "-h" ? "--help" : args[i];
    std::optional<std::string> value;
    // Splits "--name=value" at the first '=', so a value may contain more of them:
    // "--link=/tmp/a=b" gives the link "/tmp/a=b". "--port=" gives a value that is present but
    // empty, which differs from none: it does not take the next argument, and the option's own
    // check refuses it.
    const std::size_t equals = name.find('=');
    if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    const OptionDef* def = FindOption(table, name);
    if (def == nullptr) {
      error = "unknown argument " + Quoted(args[i]);
      return std::nullopt;
    }
    // The insert sits behind the repeatable test and both marks and checks the name. As the value
    // is already split off, "--baud 9600 --baud=9600" counts as a repeat too.
    if (!def->repeatable && !seen.insert(name).second) {
      error = name + " given more than once";
      return std::nullopt;
    }
    if (!def->takes_value && value) {
      error = name + " takes no value";
      return std::nullopt;
    }
    if (def->takes_value && !value) {
      if (i + 1 >= args.size()) {
        error = name + " needs a value";
        return std::nullopt;
      }
      // The next argument is taken as it stands, even when it begins with dashes, and the
      // increment keeps the loop from reading it again as an option: "--port --pty" serves a
      // device path called "--pty".
      value = args[++i];
    }
    // Options without a value have none here and get "".
    const std::string problem = def->apply(options, value.value_or(""));
    if (!problem.empty()) {
      error = name + ": " + problem;
      return std::nullopt;
    }
    // Remembered apart because the seed has a default: its value does not show whether it was
    // given.
    seed_given = seed_given || name == "--seed";
  }
  // Both options choose the register contents, so only one may be given. The check is here rather
  // than in CheckCombination because it needs `seed_given`, which the options do not carry; it
  // therefore also applies together with --help.
  if (seed_given && !options.registers_file.empty()) {
    error = "--registers and --seed exclude each other";
    return std::nullopt;
  }
  error = CheckCombination(options);
  if (!error.empty()) return std::nullopt;
  // The default address is filled in only now. Set beforehand, it would stay beside the addresses
  // given, and "--address 5" would be refused as given twice.
  if (options.addresses.empty()) options.addresses.push_back(5);
  // Settled after the loop so that --delay-seed and --seed may come in either order: "--seed 7"
  // alone gives 7 to the answer delays too, with "--delay-seed 3" they use 3.
  options.engine.answer_delay_seed = options.delay_seed.value_or(options.seed);
  return options;
}

// The text is independent of the option table: options, defaults and limits are repeated here by
// hand and must be changed along with the entries. It is a raw string literal, so line breaks and
// quotes appear as typed, and a closing parenthesis directly followed by a double quote would end
// it early.
std::string UsageText() {
  return R"(Usage: tq8031-sim (--pty | --port PATH) [options]
       tq8031-sim --dump-registers [--address N]... [--registers FILE | --seed N]

Simulates TQ8031 field devices on a serial line: answers polls, read and write
requests of a master for one or more bus addresses.

Line:
  --pty               create a pseudo-terminal and serve it; its slave path is
                      printed as the first (and only) line on standard output
  --link PATH         with --pty: make PATH a symbolic link to the slave, removed
                      on exit; replaces a link left behind (one that dangles or
                      points to a pseudo-terminal), never a file or a directory.
                      A master polling PATH sees the port vanish when the
                      simulator stops and come back when a new one starts
  --port PATH         serve an existing serial device
  --baud N            line speed (default 9600): 300 600 1200 2400 4800 9600
                      19200 38400 57600 115200 230400
  --data-bits 7|8     data bits for --port (default 7)
  --parity P          even, odd or none, for --port (default even)
  --pace              run the line at its real speed, one character time per byte
                      (start, data, parity and stop bits at the baud rate: 1.042 ms
                      at 9600 7E1) both ways: a byte sent is written when its last
                      bit would be through, and a byte of the master's is taken in
                      one character time after it arrived or after the byte
                      before it was taken in, whichever is later

Devices:
  --address N         bus address 0..255 of a simulated device; repeat for several
                      devices on one line (default 5)
  --registers FILE    register contents from a JSON file (format below)
  --seed N            register contents from the seeded pattern, 0..4294967295
                      (default 1)
  --writable LIST     registers the master may write, as AREA:REG[,AREA:REG...],
                      or none; repeatable; replaces the default 16:0,5:2,5:5
  --drift AREA:REG:KIND:ARGS
                      a register whose value changes with the time since the
                      simulator started (not with how often it is read), for
                      every device; repeatable. REG is a register 0..255, or
                      FIRST-LAST for a big-endian value of 2 to 4 registers
                      (FIRST holds the most significant byte). KIND:ARGS is
                        ramp:STEP:MIN:MAX[:wrap|:bounce]  starts at MIN and
                          moves STEP per second; past MAX it wraps to MIN
                          (default) or bounces back down
                        walk:STEP:MIN:MAX  a seeded random walk from the middle
                          of MIN..MAX, one move of at most STEP each second
                        sine:PERIOD:AMPLITUDE:CENTRE  CENTRE + AMPLITUDE *
                          sin(2 pi t / PERIOD), PERIOD in seconds
                      e.g. --drift 5:6-7:ramp:10:0:1000 --drift 11:3:walk:2:20:80.
                      A drift wins over what the master writes to its registers
  --drift-seed N      seed of the random walks, 0..4294967295 (default: --seed)
  --etx on|off        ETX between the checksum and EOT of data replies (default on)
  --dump-registers    print the register contents as JSON and exit

Faults (WHEN is always, never, rate:P for probability P in 0..1, nth:N for only
the N-th occasion, or every:N for every N-th occasion):
  --bad-checksum WHEN   data reply with a wrong checksum
  --bad-handshake WHEN  handshake with one wrong byte (in turn: NAK for ACK, the
                        next address character, ACK for SYN)
  --silent WHEN         no answer to a poll or request (occasions: every poll and
                        request for a device here; a silenced write is not stored)
  --garbage WHEN        1 to 8 noise bytes (7-bit, no control characters) before
                        an answer
  --flip-etx WHEN       data reply with the --etx setting reversed
  --wrong-address WHEN  data reply framed for the next address character
  --flood WHEN          5000 noise bytes (7-bit, no control characters, no EOT)
                        instead of a data reply, more than a master's 4096-byte
                        receive buffer holds
  --short-reply WHEN    data reply with one register fewer than asked, under a
                        right checksum
  --nul-char WHEN       data reply with a NUL byte for the low digit of its first
                        register (of its checksum when it carries none), as a port
                        that checks parity hands on a character the line corrupted
  --chunk K[@WHEN]      answers longer than K bytes go out in chunks of at most K
                        bytes (without @WHEN: always)
  --chunk-gap-ms N      pause between chunks (default 2)
  --delay-ms N[@WHEN]   wait N ms before answering (without @WHEN: always)
  --fault-seed N        seed of the random choices of rate:P (default 1)

Real lines:
  --answer-delay-ms MIN-MAX
                      the device's answer time: before every answer (the same
                      occasions as --delay-ms: handshake, data reply, ACK, NAK) a
                      pause drawn uniformly from MIN..MAX ms, fractions allowed
                      (e.g. 0-3 or 0.5-10; at most 10000), counted from the
                      request's last byte and added to a --delay-ms pause
  --delay-seed N      seed of those draws, 0..4294967295 (default: --seed); the
                      same seed gives the same sequence of pauses
  --burst-ms N        the sent bytes reach the line in bursts, as through a USB
                      adapter's latency timer: bytes written are held and every
                      N ms (ticks from the simulator's start; fractions allowed,
                      at most 1000) all that are due go out at once. With --pace
                      a burst still takes no byte before its last bit would be
                      through; the rest wait for a later tick. Only the device's
                      side: what the master sends arrives as before
  --log-timing FILE   append a line per exchange to FILE: "END NEXT", where END is
                      when the last byte of an answer went out on the line and NEXT
                      when the first byte the master sent after it came in, both
                      in ns of CLOCK_MONOTONIC; NEXT - END is the master's
                      turnaround as the device sees it. An answer the master never
                      followed has no line. Written every second and at exit; at
                      most 1000000 lines, then no more (said on standard error)

Other:
  --verbose           a log line per frame on standard error
  --log-reads FILE    append a JSON line per data reply sent to FILE: the bus
                      address, area, start and count asked for, the register
                      values sent as hexadecimal ("data") and the faults applied
                      to the reply ("faults", comma-separated)
  --help, -h          this text

Register file: an object keyed by area ("5", "6", "11", "12", "16"); each area is
an array of up to 256 values (element i is register i) or an object keyed by
register ("0".."255"); values are integers 0..255, registers not given are 0:
  {"5": {"1": 12, "2": 255}, "16": [1]}
That object serves every device; for one object per device use
  {"devices": {"5": {...}, "7": {...}}}
A registers object may also hold drifts, written as for --drift:
  {"5": {"1": 12}, "drift": ["5:6-7:ramp:10:0:1000", "11:3:sine:60:20:50"]}
Seed pattern: register R of area A of the device at bus address D holds the low
byte of splitmix64(seed << 24 | D << 16 | A << 8 | R).

Signals: SIGUSR1 makes every device here quiet (no answer to any poll or request,
no write stored, as if cut off the line) and SIGUSR2 makes them answer again; each
says so on standard error ("quiet: ..." and "answering again").
Runs until SIGINT or SIGTERM, then exits 0. Exit status 2 for bad arguments, 1 for
other errors.
)";
}

}  // namespace tq8031sim
