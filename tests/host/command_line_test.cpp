// The conventions of qrxhost's command line and of its messages: --option=value,
// options given once, decimal numbers, help per command, log levels and the
// journal's priority prefix.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_options.h"
#include "log.h"
#include "numbers.h"
#include "refused_command_lines.h"

namespace {

using Command = HostOptions::Command;

// Puts the program name in front, because ParseHostOptions is handed an argv laid out like main's
// and the count includes that name. The test tables therefore list arguments alone. args is a
// copy, so the insertion leaves the caller's row as it was. No null pointer follows the last
// argument, so the parser has to go by the count.
bool Parse(std::vector<const char*> args, HostOptions& o, std::string& error) {
  args.insert(args.begin(), "qrxhost");
  return ParseHostOptions(static_cast<int>(args.size()), args.data(), o, error);
}

// Mixes both spellings in one command line. --control is the option with two values: its code may
// follow the equals sign or come next, and its JSON is the argument after the code. It may also be
// repeated, each use adding an entry to controls in the order given.
TEST(CommandLine, TakesAValueAfterAnEqualsSignAsWellAsInTheNextArgument) {
  HostOptions o;
  std::string error;
  ASSERT_TRUE(Parse({"--port=/dev/ttyS1", "--interval=0.5", "--timeout", "2", "--records=-",
                     "--control=320", R"({"signal_id":"x"})", "--control", "310", "{}",
                     "--log-level=debug", "--trace=off", "--metrics", "m.prom"},
                    o, error))
      << error;
  EXPECT_EQ(o.port_path, "/dev/ttyS1");
  EXPECT_DOUBLE_EQ(o.interval_s, 0.5);
  EXPECT_DOUBLE_EQ(o.timeout_s, 2.0);
  EXPECT_EQ(o.records_path, "-");
  // Stops the test here if the count is wrong, since the next lines index into controls.
  ASSERT_EQ(o.controls.size(), 2u);
  EXPECT_EQ(o.controls[0].code, 320);
  EXPECT_EQ(o.controls[0].json, R"({"signal_id":"x"})");
  EXPECT_EQ(o.log_level, LogLevel::kDebug);
  EXPECT_EQ(o.trace, "off");
  EXPECT_EQ(o.metrics_path, "m.prom");
  EXPECT_FALSE(o.read_watch) << "learned reads unless --read watch";
  // Each further command line gets its own HostOptions, so a value left by an earlier parse cannot
  // make a check pass.
  HostOptions watch;
  ASSERT_TRUE(Parse({"--site", "s.json", "--read=watch"}, watch, error)) << error;
  EXPECT_TRUE(watch.read_watch);
  HostOptions learned;
  ASSERT_TRUE(Parse({"--port", "p", "--read", "learned"}, learned, error)) << error;
  EXPECT_FALSE(learned.read_watch);
  HostOptions equals_in_value;
  ASSERT_TRUE(Parse({"--port", "p", "--records=a=b.jsonl"}, equals_in_value, error));
  EXPECT_EQ(equals_in_value.records_path, "a=b.jsonl") << "only the first = splits";
}

// Picks a device, a range and columns for the history command, then parses again without them to
// show that each stays unset.
TEST(CommandLine, HistoryTakesADeviceATimeRangeAndColumns) {
  HostOptions o;
  std::string error;
  ASSERT_TRUE(Parse({"history", "--history", "h.db", "--device", "boiler \"north\"", "--since",
                     "2026-12-18T13:45:00+01:00", "--until=2026-12-18T14:00:00Z", "--csv",
                     "--columns", "time, device,temperature "},
                    o, error))
      << error;
  // The quotes belong to the device name and must survive; the backslashes are only C++ escapes.
  EXPECT_EQ(o.history_device, "boiler \"north\"");
  // 13:45:00 at offset +01:00 is 12:45:00 UTC, and the end is 14:00:00 UTC. The two values must
  // thus differ by 75 minutes, or 4500 seconds: 1797602400 - 1797597900. Ignoring the offset would
  // leave a difference of 900.
  EXPECT_EQ(o.history_since, 1797597900);
  EXPECT_EQ(o.history_until, 1797602400);
  // The list is split at commas and the blanks around each name are trimmed, so " device" and
  // "temperature " come out bare.
  EXPECT_EQ(o.history_columns, (std::vector<std::string>{"time", "device", "temperature"}));
  HostOptions plain;
  ASSERT_TRUE(Parse({"history", "--history", "h.db", "--csv"}, plain, error)) << error;
  // An option that was not given must stay distinct from one given with an empty value, which is
  // why these fields are tested for being set rather than compared with "".
  EXPECT_FALSE(plain.history_device || plain.history_since || plain.history_until ||
               plain.history_columns)
      << "nothing is picked unless asked for";
}

// Arguments that are neither options nor option values become control_words, in their order.
// Options may stand before, between or after them: in the third row --control-socket follows the
// words, and its path must not be taken for a word. "-5" and "-1" begin with a dash yet have to be
// read as words, not as unknown options.
TEST(CommandLine, TheControlCommandKeepsItsWordsInOrderANegativeCodeIncluded) {
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> words;
    // Empty in the rows without --control-socket; the expected control_socket_given is derived
    // from it, so a row needs no separate flag.
    std::string socket;
  };
  const Case cases[] = {
      {{"control", "--port", "/dev/ttyUSB0", "320", "{}"}, {"320", "{}"}, ""},
      {{"control", "--port", "p", "-5", "{}"}, {"-5", "{}"}, ""},
      {{"control", "--site", "s", "boiler", "setpoint", "21.5", "--control-socket", "/x.sock"},
       {"boiler", "setpoint", "21.5"},
       "/x.sock"},
      {{"control", "--site=s", "--control-socket=/y", "boiler", "-1", R"({"a": 1})"},
       {"boiler", "-1", R"({"a": 1})"},
       "/y"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"qrxhost"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    HostOptions o;
    std::string error;
    ASSERT_TRUE(ParseHostOptions(static_cast<int>(argv.size()), argv.data(), o, error)) << error;
    EXPECT_EQ(o.command, HostOptions::Command::kControl);
    EXPECT_EQ(o.control_words, c.words);
    EXPECT_EQ(o.control_socket, c.socket);
    EXPECT_EQ(o.control_socket_given, !c.socket.empty());
  }
}

// A bare "help" is the one row that asks for the overview; "--help" without a command gives the
// help of kPoll, the command also chosen when none is named. A request for help or the version
// wins over a command word before it: {"history", "--version"} ends as kVersion.
TEST(CommandLine, ChoosesTheCommandAndTheHelpAskedFor) {
  struct Case {
    std::vector<const char*> args;
    Command command;
    // Compared only in rows whose command is kHelp, as is overview; in the other rows both are
    // mere fillers.
    Command help_for;
    bool overview;
  } cases[] = {
      {{"--port", "p"}, Command::kPoll, Command::kPoll, false},
      {{"--help"}, Command::kHelp, Command::kPoll, false},
      {{"history", "--help"}, Command::kHelp, Command::kHistory, false},
      {{"check", "-h"}, Command::kHelp, Command::kCheck, false},
      {{"help"}, Command::kHelp, Command::kPoll, true},
      {{"help", "history"}, Command::kHelp, Command::kHistory, false},
      {{"help", "info"}, Command::kHelp, Command::kInfo, false},
      {{"help", "poll"}, Command::kHelp, Command::kPoll, false},
      {{"--version"}, Command::kVersion, Command::kPoll, false},
      {{"history", "--version"}, Command::kVersion, Command::kPoll, false},
      {{"check", "--site", "s.json"}, Command::kCheck, Command::kPoll, false},
      {{"check", "--config", "c.json", "--data-id", "3"}, Command::kCheck, Command::kPoll, false},
  };
  for (const Case& c : cases) {
    HostOptions o;
    std::string error;
    // The first argument labels a failure, so every row needs at least one argument.
    ASSERT_TRUE(Parse(c.args, o, error)) << c.args[0] << ": " << error;
    EXPECT_EQ(o.command, c.command) << c.args[0];
    if (c.command == Command::kHelp) {
      EXPECT_EQ(o.help_for, c.help_for) << c.args[0];
      EXPECT_EQ(o.help_overview, c.overview) << c.args[0];
    }
  }
}

// Runs the shared table of refused lines. Each must fail, and the error must contain the row's
// names text. An empty names would be found in any error, so a row needs a real piece of text for
// the second check to count.
TEST(CommandLine, RefusesWhatItCannotUseNamingWhatAndWhy) {
  for (const RefusedCommandLine& c : RefusedCommandLines()) {
    HostOptions o;
    std::string error;
    EXPECT_FALSE(Parse(c.args, o, error)) << c.names;
    EXPECT_NE(error.find(c.names), std::string::npos) << c.names << " / " << error;
  }
}

// Checks both directions: history's help must lack --port and poll's help must lack --csv, so
// neither can simply print every option.
TEST(CommandLine, HelpOfACommandListsItsOwnOptionsOnly) {
  const std::string history = HostUsage(Command::kHistory);
  EXPECT_NE(history.find("qrxhost history --history PATH"), std::string::npos) << history;
  EXPECT_NE(history.find("--csv"), std::string::npos) << history;
  EXPECT_EQ(history.find("--port"), std::string::npos) << history;
  const std::string poll = HostUsage(Command::kPoll);
  for (const char* option : {"--port", "--site", "--once", "--metrics", "--trace", "--log-level"}) {
    EXPECT_NE(poll.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(poll.find("--csv"), std::string::npos) << poll;
  const std::string overview = HostOverview();
  for (const char* word : {"check", "history", "info", "help [COMMAND]", "--version"}) {
    EXPECT_NE(overview.find(word), std::string::npos) << word;
  }
  // rfind with position 0 can match only at the very start, so this asks whether the version text
  // begins with the program name.
  EXPECT_EQ(HostVersion().rfind("qrxhost ", 0), 0u);
}

// Accepts digits with at most one point, which may lead or trail. "010" is ten, not octal eight.
// The refused texts include forms that strtod would take, such as hexadecimal, exponents, signs,
// "inf" and a leading blank, so handing the text straight to strtod would fail here.
TEST(Numbers, SecondsAreDecimalOnly) {
  // Starts at a value no row expects; if ParseSeconds accepted "0" without storing it, s would
  // still be -1 and the comparison would fail.
  double s = -1;
  for (const auto& [text, value] : std::vector<std::pair<const char*, double>>{
           {"0", 0}, {"16", 16}, {"0.25", 0.25}, {".5", 0.5}, {"5.", 5}, {"010", 10}}) {
    EXPECT_TRUE(ParseSeconds(text, 100, s)) << text;
    EXPECT_DOUBLE_EQ(s, value) << text;
  }
  for (const char* bad : {"0x10", "1e1", "1E1", "+1", "-0", "inf", "nan", ".", "", "1.2.3", "1,5",
                          "0x1p3", " 1", "1 "}) {
    EXPECT_FALSE(ParseSeconds(bad, 100, s)) << bad;
  }
}

// Only 1 takes the singular, so zero is "0 rounds". The last row is the largest 64-bit unsigned
// value, which would print as -1 if it passed through a signed type.
TEST(Numbers, ACountTakesTheNounOfItsNumber) {
  const struct {
    std::uint64_t n;
    const char* text;
  } cases[] = {{0, "0 rounds"},
               {1, "1 round"},
               {2, "2 rounds"},
               {18446744073709551615u, "18446744073709551615 rounds"}};
  for (const auto& c : cases) EXPECT_EQ(Counted(c.n, "round", "rounds"), c.text);
}

// Names must match exactly: capitals, short forms and numbers give an empty result instead of
// falling back to some level.
TEST(Log, LevelsAreReadByName) {
  EXPECT_EQ(ParseLogLevel("error"), LogLevel::kError);
  EXPECT_EQ(ParseLogLevel("warning"), LogLevel::kWarning);
  EXPECT_EQ(ParseLogLevel("info"), LogLevel::kInfo);
  EXPECT_EQ(ParseLogLevel("debug"), LogLevel::kDebug);
  for (const char* bad : {"", "Error", "warn", "trace", "3"}) {
    EXPECT_FALSE(ParseLogLevel(bad).has_value()) << bad;
  }
}

// Without the journal a line starts with the program name; with it, the syslog priority in angle
// brackets takes that place: 3 for an error, 4 a warning, 6 info and 7 debug. The journal takes
// each line as an entry of its own, so a message with a newline needs the prefix again after it,
// as "two\nlines" shows; otherwise its second line would lose its level.
TEST(Log, TheJournalGetsEachLinesSyslogPriority) {
  struct Case {
    LogLevel level;
    bool journal;
    const char* message;
    const char* line;
  } cases[] = {
      {LogLevel::kError, false, "cannot open", "qrxhost: cannot open\n"},
      {LogLevel::kDebug, false, "round 1", "qrxhost: round 1\n"},
      {LogLevel::kError, true, "cannot open", "<3>cannot open\n"},
      {LogLevel::kWarning, true, "abandoned", "<4>abandoned\n"},
      {LogLevel::kInfo, true, "ready", "<6>ready\n"},
      {LogLevel::kDebug, true, "round 1", "<7>round 1\n"},
      {LogLevel::kWarning, true, "two\nlines", "<4>two\n<4>lines\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine(c.level, c.journal, c.message), c.line) << c.message;
  }
}

// The text is device, colon, inode, and must match both numbers in full. One wrong number, a
// missing half, another separator or a trailing character means no match, and so does null, which
// is what getenv returns for an unset variable.
TEST(Log, TheJournalIsKnownByTheDeviceAndInodeOfStandardError) {
  struct Case {
    const char* stream;
    bool matches;
  } cases[] = {
      {"8:12345", true},   {"8:12346", false}, {"9:12345", false}, {"8:12345x", false},
      {"8:", false},       {":12345", false},  {"", false},        {"8;12345", false},
      {"-8:12345", false}, {nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsJournalStream(c.stream, 8, 12345), c.matches) << (c.stream ? c.stream : "null");
  }
}

// A level lets through itself and whatever is more severe. The level is shared by the whole
// process, so the test saves it first and puts it back at the end.
TEST(Log, DropsMessagesLessSevereThanItsLevel) {
  const LogLevel saved = Log::Level();
  Log::SetLevel(LogLevel::kWarning);
  EXPECT_TRUE(Log::Enabled(LogLevel::kError));
  EXPECT_TRUE(Log::Enabled(LogLevel::kWarning));
  EXPECT_FALSE(Log::Enabled(LogLevel::kInfo));
  EXPECT_FALSE(Log::Enabled(LogLevel::kDebug));
  Log::SetLevel(LogLevel::kDebug);
  EXPECT_TRUE(Log::Enabled(LogLevel::kDebug));
  // Reached even after a failed check, because EXPECT carries on where ASSERT would return early
  // and leave the changed level to later tests.
  Log::SetLevel(saved);
}

}  // namespace
