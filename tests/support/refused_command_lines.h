// The command lines qrxhost refuses, each with the words its refusal must hold: one
// table for the parser's own test and for the program's, which must also exit with the
// usage status and name the mistake on standard error.
#pragma once

#include <vector>

// One row of the table: a command line and a piece of the message it must bring about. A row is
// most useful with a single mistake in it, because with two the outcome would depend on which one
// the parser meets first.
struct RefusedCommandLine {
  // The words are split as a shell would pass them, so "--interval=2" is one element while
  // "--interval", "2" are two, and " 1" keeps its blank. An empty list is the program started with
  // no arguments at all. The pointers refer to string literals, so nothing has to own or free
  // them; a row built from a temporary string would be left dangling.
  std::vector<const char*> args;  ///< after the program's name
  // A fragment to look for within the message, not the whole of it. Some rows give just the
  // option's name, which leaves the wording free, while others fix a full phrase such as "--port
  // needs a value". Changing a message in the parser therefore means looking for its phrase here.
  const char* names;              ///< what the refusal says
};

// Being inline, the function and its static table are one and the same in all the sources that
// include this header, so they share a single copy.
inline const std::vector<RefusedCommandLine>& RefusedCommandLines() {
  // Built on the first call and kept until the program ends. Several rows sit right at or past a
  // limit: 4294967296 is 2^32, one more than 32 unsigned bits hold, and 3000000000 is above
  // 2147483647, the largest signed 32-bit value. In the time rows, 13:00:00+01:00 is the same
  // instant as 12:00:00Z, so an end equal to the start is refused like an earlier one, and the
  // comparison has to take the offset into account. Month 13 checks that a well-shaped date is
  // still held to the calendar.
  static const std::vector<RefusedCommandLine> lines = {
      {{}, "--port"},
      {{"--port"}, "--port needs a value"},
      // A value given twice would silently win over the first.
      {{"--port", "a", "--port", "b"}, "--port is given twice"},
      {{"--port", "a", "--interval", "1", "--interval=2"}, "--interval is given twice"},
      {{"--port", "a", "--rs485", "--rs485"}, "--rs485 is given twice"},
      {{"history", "--history", "a", "--history", "b"}, "--history is given twice"},
      {{"--port", "a", "--log-level", "info", "--log-level", "debug"}, "--log-level is given"},
      // Numbers are decimal and in range, whatever strtod would make of them.
      {{"--port", "p", "--interval", "0x10"}, "--interval must be a decimal number"},
      {{"--port", "p", "--timeout", "1e3"}, "--timeout must be a decimal number"},
      {{"--port", "p", "--timeout", "+1"}, "--timeout"},
      {{"--port", "p", "--interval", " 1"}, "--interval"},
      {{"--port", "p", "--interval", "nan"}, "--interval"},
      {{"--port", "p", "--interval", "-1"}, "--interval"},
      {{"--port", "p", "--timeout", "0"}, "--timeout"},
      {{"--port", "p", "--timeout", "inf"}, "--timeout"},
      {{"--port", "p", "--rounds", "0x10"}, "--rounds"},
      {{"--port", "p", "--rounds", "99999999999999999999999"}, "--rounds"},
      {{"--port", "p", "--data-id=0x10"}, "--data-id"},
      {{"--port", "p", "--data-id", "4294967296"}, "--data-id"},
      {{"--port", "p", "--data-id", "-1"}, "--data-id"},
      {{"--port", "p", "--data-id", "12x"}, "--data-id"},
      {{"--port", "p", "--commit-window", "11"}, "--commit-window"},
      {{"--port", "p", "--commit-window", "-0.1"}, "--commit-window"},
      {{"--port", "p", "--keep-days", "0"}, "--keep-days"},
      {{"--port", "p", "--keep-days", "1.5"}, "--keep-days"},
      {{"--port", "p", "--keep-size", "1023K"}, "--keep-size"},
      {{"--port", "p", "--keep-size", "5T"}, "--keep-size"},
      {{"--port", "p", "--keep-size", "99999999999999999999G"}, "--keep-size"},
      {{"--port", "p", "--rs485=yes"}, "--rs485 takes no value"},
      {{"--port", "p", "--read", "fast"}, "--read must be learned or watch, not 'fast'"},
      {{"--port", "p", "--read=Watch"}, "--read must be learned or watch, not 'Watch'"},
      {{"--port", "p", "--read", "watch", "--read", "learned"}, "--read is given twice"},
      {{"--port", "p", "--log-level", "verbose"}, "--log-level must be error, warning"},
      {{"--port", "p", "--trace="}, "--trace needs a path or off"},
      {{"--port", "p", "--control=310"}, "--control needs CODE JSON"},
      {{"--port", "p", "--control", "310"}, "--control"},
      {{"--port", "p", "--control", "3000000000", "{}"}, "--control"},
      {{"--port", "p", "--once", "--rounds", "2"}, "--once"},
      {{"--port", "p", "--once", "--control", "320", "{}"}, "does not go with --control"},
      {{"--site", "s", "--rs485"}, "belong in it"},
      {{"--site", "s.json", "--map", "m.json"}, "--map belong in it"},
      {{"--port", "p", "-x"}, "unknown option -x"},
      {{"--port", "p", "--frobnicate"}, "--frobnicate"},
      {{"--port", "p", "--frobnicate=3"}, "unknown option --frobnicate ("},
      {{"--port", "p", "stray"}, "stray"},
      // An option of another command.
      {{"--port", "p", "--csv"}, "unknown option --csv"},
      {{"--port", "p", "--template"}, "unknown option --template"},
      {{"history"}, "--history"},
      {{"history", "--history", "h", "--port", "p"}, "unknown option --port for the history"},
      {{"history", "--history", "h", "--since", "-1x"}, "--since: '-1x' is not a time"},
      {{"history", "--history", "h", "--until", "2026-13-01"}, "--until: '2026-13-01' is not"},
      {{"history", "--history", "h", "--since", "-99999999999999999999d"}, "is not a time"},
      {{"history", "--history", "h", "--since", "2026-12-18T12:00:00Z", "--until",
        "2026-12-18T11:00:00Z"},
       "--until must be later than --since"},
      {{"history", "--history", "h", "--since", "2026-12-18T12:00:00Z", "--until",
        "2026-12-18T13:00:00+01:00"},
       "--until must be later than --since"},
      {{"history", "--history", "h", "--columns", "time,device"}, "give --csv with it"},
      {{"history", "--history", "h", "--csv", "--columns", "time,,hex"}, "--columns needs"},
      {{"history", "--history", "h", "--csv", "--columns", ""}, "--columns needs"},
      {{"history", "--history", "h", "--device", ""}, "--device needs a device's name"},
      {{"history", "--history", "h", "--device", "a", "--device", "b"}, "--device is given twice"},
      {{"check"}, "check needs --site FILE or --config FILE"},
      {{"check", "--site", "s", "--config", "c"}, "one of them"},
      {{"check", "--site", "s", "--data-id", "3"}, "from the site file"},
      {{"map"}, "map needs either --template or --map FILE"},
      {{"map", "--template", "--map", "m.json"}, "map needs either --template or --map FILE"},
      {{"--port", "p", "--control-socket="}, "--control-socket needs a path or off"},
      {{"control"}, "control needs --site FILE or --port PATH"},
      {{"control", "--port", "p", "--site", "s", "1", "{}"}, "(one of them)"},
      {{"control", "--port", "p", "320"}, "control --port PATH needs CODE JSON"},
      {{"control", "--port", "p", "320", "{}", "x"}, "control --port PATH needs CODE JSON"},
      {{"control", "--site", "s", "boiler", "320"}, "control --site FILE needs DEVICE CODE"},
      {{"control", "--port", "p", "--control-socket", "off", "1", "{}"}, "cannot be off"},
      {{"control", "--port", "p", "--rounds", "1", "1", "{}"},
       "unknown option --rounds for the control command"},
      {{"control", "--port", "p", "--timeout", "0", "1", "{}"}, "--timeout must be more than 0"},
      {{"controls", "--site", "s", "--module", "m.so"}, "each device's module from the site file"},
      {{"controls", "--port", "p"}, "unknown option --port for the controls command"},
      {{"help", "frobnicate"}, "no command 'frobnicate'"},
      {{"help", "history", "extra"}, "unexpected argument 'extra'"},
  };
  // The reference stays valid for the rest of the run, so callers can loop over the rows without
  // copying them.
  return lines;
}
