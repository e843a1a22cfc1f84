// Command line: accepted forms and the errors for bad arguments.

#include "cli.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace tq8031sim;
using Args = std::vector<std::string>;

// Runs the simulator's argument parser on literal argument lists and checks the options it returns
// or the error it gives. MustParse serves the cases expected to succeed: it reports the parser's
// message on failure and hands the options on to field checks or to a case's predicate. Accepted
// and refused command lines are two tables, each driving one parameterised test, so a new case is
// a new row. Refused ones go to ParseArguments directly, because there the error text is what
// matters. A last test searches the usage text for options and keywords.
ProgramOptions MustParse(const Args& args) {
  std::string error;
  const auto options = ParseArguments(args, error);
  EXPECT_TRUE(options) << error;
  // EXPECT_TRUE does not stop the test, so a failed parse goes on to here; value_or gives default
  // options instead of reading an empty optional.
  return options.value_or(ProgramOptions{});
}

TEST(CommandLine, DefaultsServeAddress5FromSeed1At9600SevenEven) {
  const ProgramOptions o = MustParse({"--pty"});
  EXPECT_TRUE(o.use_pty);
  EXPECT_EQ(o.addresses, std::vector<std::uint8_t>{5});
  EXPECT_EQ(o.seed, 1u);
  EXPECT_TRUE(o.registers_file.empty());
  EXPECT_EQ(o.line.baud, 9600u);
  EXPECT_EQ(o.line.data_bits, 7u);
  EXPECT_EQ(o.line.parity, Parity::kEven);
  // Seven data bits and one parity bit leave two of the ten for the start and the stop bit.
  EXPECT_EQ(BitsPerChar(o.line), 10u);
  EXPECT_TRUE(o.engine.etx_before_eot);
  EXPECT_EQ(o.engine.writable, DefaultWritable());
  EXPECT_FALSE(o.engine.faults.AnyEnabled());
  EXPECT_FALSE(o.pace);
  EXPECT_FALSE(o.verbose);
  EXPECT_TRUE(o.link.empty());
}

// One accepted command line. The predicate looks at the fields the case is about and leaves the
// rest unchecked. The name becomes part of the test's name, so it must be unique in the table and
// hold only letters, digits and underscores.
struct GoodCase {
  const char* name;
  Args args;
  std::function<bool(const ProgramOptions&)> holds;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GoodCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class GoodArguments : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodArguments, AreTakenAsMeant) {
  EXPECT_TRUE(GetParam().holds(MustParse(GetParam().args)));
}

// Compares all three fields, so a trigger must also leave the unused ones at zero: Is(t, kAlways)
// fails if a step or a rate was set. The rate is compared exactly, so rate:0.1 has to give the
// same double as the literal 0.1.
bool Is(const Trigger& t, Trigger::Kind kind, std::uint64_t step = 0, double rate = 0) {
  return t.kind == kind && t.step == step && t.rate == rate;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GoodArguments,
    ::testing::Values(
        GoodCase{
            "Port",
            {"--port", "/dev/ttyS1", "--baud", "19200", "--data-bits", "8", "--parity", "none"},
            [](const ProgramOptions& o) {
              // Every line setting differs from its default (9600, 7, even), so an option that was
              // accepted and then dropped would show here.
              return !o.use_pty && o.port == "/dev/ttyS1" && o.line.baud == 19200 &&
                     o.line.data_bits == 8 && o.line.parity == Parity::kNone;
            }},
        GoodCase{"EqualsForm",
                 {"--port=/dev/x", "--address=7", "--seed=0"},
                 [](const ProgramOptions& o) {
                   // The list must equal {7}: a given address replaces the default 5 and is not
                   // added to it. Seed 0 is a valid value and must not be read as no seed given.
                   return o.port == "/dev/x" && o.addresses == std::vector<std::uint8_t>{7} &&
                          o.seed == 0;
                 }},
        GoodCase{"SeveralAddresses",
                 {"--pty", "--address", "0", "--address", "255", "--address", "9"},
                 [](const ProgramOptions& o) {
                   // 0 and 255 are the two ends of a one-byte address. The order given is kept, so
                   // 9 stays last and the list is not sorted.
                   return o.addresses == std::vector<std::uint8_t>{0, 255, 9};
                 }},
        GoodCase{"SeedMax",
                 {"--pty", "--seed", "4294967295"},
                 [](const ProgramOptions& o) { return o.seed == 4294967295u; }},
        GoodCase{"Registers",
                 {"--pty", "--registers", "r.json"},
                 [](const ProgramOptions& o) { return o.registers_file == "r.json"; }},
        GoodCase{"Faults",
                 {"--pty", "--bad-checksum", "rate:0.1", "--bad-handshake", "nth:3", "--silent",
                  "every:4", "--garbage", "always", "--flip-etx", "never", "--wrong-address",
                  "nth:1", "--fault-seed", "18446744073709551615"},
                 [](const ProgramOptions& o) {
                   // Six triggers on one command line cover all five trigger kinds, and each has
                   // to land on its own fault. The fault seed is 2^64 - 1, the largest 64-bit
                   // value, while --seed and --drift-seed stop at 2^32 - 1.
                   const FaultSettings& f = o.engine.faults;
                   return Is(f[Fault::kBadChecksum], Trigger::Kind::kRate, 0, 0.1) &&
                          Is(f[Fault::kBadHandshake], Trigger::Kind::kNth, 3) &&
                          Is(f[Fault::kSilent], Trigger::Kind::kEvery, 4) &&
                          Is(f[Fault::kGarbage], Trigger::Kind::kAlways) &&
                          Is(f[Fault::kFlipEtx], Trigger::Kind::kNever) &&
                          Is(f[Fault::kWrongAddress], Trigger::Kind::kNth, 1) &&
                          f.seed == UINT64_MAX;
                 }},
        GoodCase{"ChunkAndDelayAlways",
                 {"--pty", "--chunk", "3", "--delay-ms", "0"},
                 [](const ProgramOptions& o) {
                   // A size or delay without @ means on every occasion. A delay of 0 ms still
                   // switches the delay fault on, so zero does not stand for off; a chunk size of
                   // 0 is refused instead.
                   const FaultSettings& f = o.engine.faults;
                   return f.chunk_size == 3 && Is(f[Fault::kChunk], Trigger::Kind::kAlways) &&
                          f.delay_ms == 0 && Is(f[Fault::kDelay], Trigger::Kind::kAlways);
                 }},
        GoodCase{
            "ChunkAndDelayWithTrigger",
            {"--pty", "--chunk", "4@every:2", "--delay-ms", "250@nth:5", "--chunk-gap-ms", "9"},
            [](const ProgramOptions& o) {
              // The text before @ is the amount and the text after it a trigger: 4@every:2 gives
              // chunk size 4 and step 2, 250@nth:5 gives 250 ms and step 5. The gap between chunks
              // has an option of its own.
              const FaultSettings& f = o.engine.faults;
              return f.chunk_size == 4 && Is(f[Fault::kChunk], Trigger::Kind::kEvery, 2) &&
                     f.delay_ms == 250 && Is(f[Fault::kDelay], Trigger::Kind::kNth, 5) &&
                     f.chunk_gap_ms == 9;
            }},
        GoodCase{"Writable",
                 {"--pty", "--writable", "6:1,11:255", "--writable", "16:0"},
                 [](const ProgramOptions& o) {
                   // Pairs from both options end up in one set. Since the whole set must match,
                   // the defaults are replaced: a default register that is not listed would be one
                   // entry too many.
                   return o.engine.writable == std::set<RegisterRef>{{6, 1}, {11, 255}, {16, 0}};
                 }},
        GoodCase{"WritableNone",
                 {"--pty", "--writable", "none"},
                 [](const ProgramOptions& o) { return o.engine.writable.empty(); }},
        GoodCase{"EtxOffPaceVerbose",
                 {"--pty", "--etx", "off", "--pace", "--verbose"},
                 [](const ProgramOptions& o) {
                   return !o.engine.etx_before_eot && o.pace && o.verbose;
                 }},
        GoodCase{"LinkWithPty",
                 {"--pty", "--link", "/tmp/x/port"},
                 [](const ProgramOptions& o) { return o.use_pty && o.link == "/tmp/x/port"; }},
        GoodCase{"Flood",
                 {"--pty", "--flood", "every:4"},
                 [](const ProgramOptions& o) {
                   return Is(o.engine.faults[Fault::kFlood], Trigger::Kind::kEvery, 4) &&
                          o.engine.faults.flood_size > 4096;
                 }},
        GoodCase{"NulChar",
                 {"--pty", "--nul-char", "nth:7"},
                 [](const ProgramOptions& o) {
                   return Is(o.engine.faults[Fault::kNulChar], Trigger::Kind::kNth, 7);
                 }},
        GoodCase{"DumpNeedsNoLine",
                 {"--dump-registers", "--address", "3"},
                 [](const ProgramOptions& o) { return o.dump_registers && !o.use_pty; }},
        GoodCase{"Drifts",
                 {"--pty", "--drift", "5:6-7:ramp:10:0:1000", "--drift=11:3:walk:2:20:80",
                  "--drift-seed", "4294967295"},
                 [](const ProgramOptions& o) {
                   // Both spellings append to one list in the order given. Registers 6-7 become
                   // first 6 and width 2, so the last register is first + width - 1 = 7. WalkSeed
                   // returns the value of --drift-seed when there is one.
                   return o.drifts.size() == 2 && o.drifts[0].first == 6 &&
                          o.drifts[0].width == 2 && o.drifts[1].area == 11 &&
                          o.drifts[1].kind == DriftKind::kWalk && WalkSeed(o) == 4294967295u;
                 }},
        GoodCase{"WalkSeedIsTheSeedByDefault",
                 {"--pty", "--seed", "17"},
                 [](const ProgramOptions& o) { return o.drifts.empty() && WalkSeed(o) == 17; }},
        GoodCase{"DriftSeedWithRegisters",
                 {"--pty", "--registers", "r.json", "--drift-seed", "3"},
                 [](const ProgramOptions& o) { return WalkSeed(o) == 3; }},
        GoodCase{"RealLine",
                 {"--pty", "--answer-delay-ms", "0.5-10", "--delay-seed", "9", "--burst-ms", "4",
                  "--log-timing", "t.log"},
                 [](const ProgramOptions& o) {
                   // Times are given in milliseconds and kept in whole nanoseconds: 0.5 ms is
                   // 500,000 ns and 10 ms is 10,000,000 ns. The delay is tested first because it
                   // must hold a range before -> may be used.
                   return o.engine.answer_delay && o.engine.answer_delay->min_ns == 500'000 &&
                          o.engine.answer_delay->max_ns == 10'000'000 &&
                          o.engine.answer_delay_seed == 9 && o.burst_ns == 4'000'000u &&
                          o.timing_log == "t.log";
                 }},
        GoodCase{"AnswerDelaySeedIsTheSeedByDefault",
                 {"--pty", "--seed", "17", "--answer-delay-ms", "0-3", "--burst-ms", "0.25"},
                 [](const ProgramOptions& o) {
                   // Without --delay-seed the answer delay takes 17 from --seed, as the drift walk
                   // does. A lower end of 0 is a real range and not a missing one; 0.25 ms is
                   // 250,000 ns.
                   return o.engine.answer_delay && o.engine.answer_delay->min_ns == 0 &&
                          o.engine.answer_delay->max_ns == 3'000'000 &&
                          o.engine.answer_delay_seed == 17 && o.burst_ns == 250'000u;
                 }},
        GoodCase{"PerfectLineByDefault",
                 {"--pty"},
                 [](const ProgramOptions& o) {
                   return !o.engine.answer_delay && !o.burst_ns && o.timing_log.empty();
                 }},
        GoodCase{"HelpAlone", {"-h"}, [](const ProgramOptions& o) { return o.help; }}),
    [](const ::testing::TestParamInfo<GoodCase>& p) { return std::string(p.param.name); });

// One refused command line and a piece of the message it must give, such as the option with the
// offending value in quotes. The wording around that piece can change without breaking the test.
struct BadCase {
  const char* name;
  Args args;
  const char* message_part;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadArguments : public ::testing::TestWithParam<BadCase> {};

// Two things must hold: no options come back, and the message contains the expected piece. find
// gives npos when the piece is absent, and the whole message is then printed.
TEST_P(BadArguments, AreRefusedNamingTheProblem) {
  std::string error;
  EXPECT_FALSE(ParseArguments(GetParam().args, error).has_value());
  EXPECT_NE(error.find(GetParam().message_part), std::string::npos) << error;
}

// Many rows sit just past a limit: 256 for a byte, 4294967296 for a 32-bit seed, 600001 ms, seven
// decimals where six are allowed. 184467440737095516160 is ten times 2^64, so 64-bit arithmetic
// that wraps would read it as 0. Lists and compound values are quoted by the part that failed: 5,6
// is split at the comma first, so the message names '5', a trailing comma leaves '', and
// 3@sometimes is blamed on 'sometimes'. Other rows break a rule between options, such as --link
// without --pty.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadArguments,
    ::testing::Values(
        BadCase{"NoLine", {}, "--pty or --port"},
        BadCase{"BothLines", {"--pty", "--port", "/dev/x"}, "exclude"},
        BadCase{"Unknown", {"--pty", "--frobnicate"}, "unknown argument '--frobnicate'"},
        BadCase{"Positional", {"--pty", "extra"}, "unknown argument 'extra'"},
        BadCase{"MissingValue", {"--pty", "--address"}, "--address needs a value"},
        BadCase{"ValueOnFlag", {"--pty=yes"}, "--pty takes no value"},
        BadCase{"AddressTooBig", {"--pty", "--address", "256"}, "--address: '256'"},
        BadCase{"AddressNegative", {"--pty", "--address", "-1"}, "--address: '-1'"},
        BadCase{"AddressHex", {"--pty", "--address", "0x05"}, "--address: '0x05'"},
        BadCase{"AddressSpace", {"--pty", "--address", " 5"}, "--address: ' 5'"},
        BadCase{"AddressPlus", {"--pty", "--address", "+5"}, "--address: '+5'"},
        BadCase{"AddressEmpty", {"--pty", "--address", ""}, "--address: ''"},
        BadCase{"AddressTwice", {"--pty", "--address", "5", "--address", "5"}, "given twice"},
        BadCase{"SeedTooBig", {"--pty", "--seed", "4294967296"}, "--seed"},
        BadCase{"SeedOverflow", {"--pty", "--seed", "184467440737095516160"}, "--seed"},
        BadCase{"SeedAndRegisters", {"--pty", "--seed", "2", "--registers", "f"}, "exclude"},
        BadCase{"SeedTwice", {"--pty", "--seed", "2", "--seed", "3"}, "more than once"},
        BadCase{"Baud", {"--pty", "--baud", "9601"}, "--baud: '9601'"},
        BadCase{"DataBits", {"--pty", "--data-bits", "6"}, "--data-bits"},
        BadCase{"Parity", {"--pty", "--parity", "mark"}, "--parity: 'mark'"},
        BadCase{"Trigger", {"--pty", "--silent", "often"}, "--silent: 'often'"},
        BadCase{"Rate", {"--pty", "--garbage", "rate:2"}, "--garbage: 'rate:2'"},
        BadCase{"ChunkZero", {"--pty", "--chunk", "0"}, "--chunk: '0'"},
        BadCase{"ChunkTrigger", {"--pty", "--chunk", "3@sometimes"}, "--chunk: 'sometimes'"},
        BadCase{"ChunkEmptyTrigger", {"--pty", "--chunk", "3@"}, "--chunk: ''"},
        BadCase{"DelayTooLong", {"--pty", "--delay-ms", "600001"}, "--delay-ms"},
        BadCase{"WritableArea", {"--pty", "--writable", "7:0"}, "--writable: '7:0'"},
        BadCase{"WritableRegister", {"--pty", "--writable", "5:256"}, "--writable: '5:256'"},
        BadCase{"WritableShape", {"--pty", "--writable", "5,6"}, "--writable: '5'"},
        BadCase{"WritableTrailingComma", {"--pty", "--writable", "5:1,"}, "--writable: ''"},
        BadCase{"Etx", {"--pty", "--etx", "yes"}, "--etx: 'yes'"},
        BadCase{"EmptyPort", {"--port", ""}, "--port"},
        BadCase{"LinkWithoutPty", {"--port", "/dev/x", "--link", "/tmp/p"}, "--link needs --pty"},
        BadCase{"EmptyLink", {"--pty", "--link", ""}, "--link: the link path is empty"},
        BadCase{"LinkTwice", {"--pty", "--link", "a", "--link", "b"}, "more than once"},
        BadCase{"Flood", {"--pty", "--flood", "lots"}, "--flood: 'lots'"},
        BadCase{"NulChar", {"--pty", "--nul-char", "nth:0"}, "--nul-char: 'nth:0'"},
        BadCase{"DriftKind", {"--pty", "--drift", "5:6:spin:1:0:9"}, "--drift: 'spin'"},
        BadCase{"DriftMissingValue", {"--pty", "--drift"}, "--drift needs a value"},
        BadCase{"DriftOverlap",
                {"--pty", "--drift", "5:6-7:ramp:1:0:9", "--drift", "5:7:sine:9:1:5"},
                "--drift: register 5:7 is driven by two drifts"},
        BadCase{"DriftSeedTooBig", {"--pty", "--drift-seed", "4294967296"}, "--drift-seed"},
        BadCase{"DriftSeedTwice",
                {"--pty", "--drift-seed", "1", "--drift-seed", "2"},
                "more than once"},
        BadCase{"AnswerDelayNoRange", {"--pty", "--answer-delay-ms", "3"}, "'3' is not a range"},
        BadCase{"AnswerDelayBackwards", {"--pty", "--answer-delay-ms", "3-1"}, "MIN is above MAX"},
        BadCase{"AnswerDelayNegative", {"--pty", "--answer-delay-ms", "-1-2"}, "'-1-2'"},
        BadCase{"AnswerDelayTooLong", {"--pty", "--answer-delay-ms", "0-10001"}, "'0-10001'"},
        BadCase{"AnswerDelayTooFine", {"--pty", "--answer-delay-ms", "0-0.0000001"}, "six"},
        BadCase{"AnswerDelayExponent", {"--pty", "--answer-delay-ms", "0-1e1"}, "'0-1e1'"},
        BadCase{"AnswerDelayBarePoint", {"--pty", "--answer-delay-ms", "1.-2"}, "'1.-2'"},
        BadCase{"DelaySeedTooBig", {"--pty", "--delay-seed", "4294967296"}, "--delay-seed"},
        BadCase{"BurstZero", {"--pty", "--burst-ms", "0"}, "--burst-ms: '0'"},
        BadCase{"BurstTooLong", {"--pty", "--burst-ms", "1000.5"}, "--burst-ms: '1000.5'"},
        BadCase{"BurstText", {"--pty", "--burst-ms", "fast"}, "--burst-ms: 'fast'"},
        BadCase{"TimingLogEmpty", {"--pty", "--log-timing", ""}, "--log-timing"}),
    [](const ::testing::TestParamInfo<BadCase>& p) { return std::string(p.param.name); });

// The list is kept by hand, so a new option has to be added here as well. It also holds words that
// are no options: trigger and drift forms, two signal names and a clock name.
TEST(CommandLine, HelpDescribesEveryOption) {
  const std::string help = UsageText();
  for (const char* option : {"--pty",
                             "--port",
                             "--baud",
                             "--data-bits",
                             "--parity",
                             "--pace",
                             "--address",
                             "--registers",
                             "--seed",
                             "--writable",
                             "--etx",
                             "--dump-registers",
                             "--bad-checksum",
                             "--bad-handshake",
                             "--silent",
                             "--garbage",
                             "--flip-etx",
                             "--wrong-address",
                             "--chunk",
                             "--chunk-gap-ms",
                             "--delay-ms",
                             "--fault-seed",
                             "--verbose",
                             "--help",
                             "--link",
                             "--flood",
                             "--short-reply",
                             "--nul-char",
                             "rate:P",
                             "nth:N",
                             "every:N",
                             "--drift",
                             "--drift-seed",
                             "ramp:",
                             "walk:",
                             "sine:",
                             "bounce",
                             "SIGUSR1",
                             "SIGUSR2",
                             "\"drift\"",
                             "--answer-delay-ms",
                             "--delay-seed",
                             "--burst-ms",
                             "--log-timing",
                             "CLOCK_MONOTONIC"}) {
    // A plain substring search leaves the layout and order of the help text free. The loop goes on
    // after a failure, so one run names all the missing words.
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

}  // namespace
