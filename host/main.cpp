// qrxhost: loads a driver module and polls its device over a serial line.

#include <cstdio>
#include <string>

#include "commands.h"

namespace {
// Standard error keeps these messages apart from what a command prints to standard output.
void Report(const std::string& message) { std::fprintf(stderr, "qrxhost: %s\n", message.c_str()); }
}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  std::string error;
  if (!ParseHostOptions(argc, argv, options, error)) {
    Report(error);
    return kExitUsage;
  }
  // Without a default case, compilers can warn when a new command is not handled here.
  switch (options.command) {
    case HostOptions::Command::kHelp:
      std::fputs(HostUsage().c_str(), stdout);
      return kExitOk;
    case HostOptions::Command::kHistory:
      return RunHistory(options, Report);
    case HostOptions::Command::kInfo:
      return RunInfo(options, Report);
    case HostOptions::Command::kMap:
      return RunMap(options, Report);
    // Leaves the switch for the call below, so every path through main returns an exit code.
    case HostOptions::Command::kPoll:
      break;
  }
  return RunPoll(options, Report);
}
