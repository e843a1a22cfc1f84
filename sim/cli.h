// Command line of the tq8031-sim program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drift.h"
#include "engine.h"
#include "serial_line.h"

namespace tq8031sim {

struct ProgramOptions {
  bool help = false;
  bool use_pty = false;
  std::string port;  // serial device when not use_pty
  std::string link;  // with use_pty: path of a symbolic link to the slave, empty for none
  bool dump_registers = false;
  LineSettings line;
  std::vector<std::uint8_t> addresses;  // bus addresses, in the order given
  std::string registers_file;           // empty: seeded pattern
  std::uint32_t seed = 1;
  std::vector<DriftRule> drifts;            // --drift, for every device
  std::optional<std::uint32_t> drift_seed;  // walks' seed; without it, `seed`
  EngineConfig engine;
  bool pace = false;
  bool verbose = false;
  std::string read_log;  // file that gets a JSON line per data reply sent; empty for none
  std::optional<std::uint32_t> delay_seed;  // seed of the answer delays; without it, `seed`
  std::optional<std::uint64_t> burst_ns;    // period of the bursts the sent bytes go out in
  std::string timing_log;                   // file that gets a line per exchange; empty: none
};

/// Parses the arguments after the program name. On a bad argument returns nullopt and
/// sets `error` to a message naming it.
std::optional<ProgramOptions> ParseArguments(const std::vector<std::string>& args,
                                             std::string& error);

/// Seed of the random walks: --drift-seed, or else --seed.
inline std::uint32_t WalkSeed(const ProgramOptions& options) {
  return options.drift_seed.value_or(options.seed);
}

/// The --help text.
std::string UsageText();

}  // namespace tq8031sim
