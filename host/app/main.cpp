// qrxhost: loads a driver module and polls its device over a serial line.

#include <cstdio>
#include <string>

#include "commands.h"
#include "log.h"

namespace {

// Turns the command line into one command's run and returns its exit code to the shell. Help and
// version are answered here; the other commands get the parsed options and Report, which sends
// their messages to the log as errors.
void Report(const std::string& message) { LogError(message); }

int ShowHelp(const HostOptions& options) {
  const std::string text = options.help_overview ? HostOverview() : HostUsage(options.help_for);
  std::fputs(text.c_str(), stdout);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before parsing, because a command line that is not understood is already reported
  // through the log.
  Log::DetectJournal();
  HostOptions options;
  std::string error;
  if (!ParseHostOptions(argc, argv, options, error)) {
    Report(error);
    return kExitUsage;
  }
  Log::SetLevel(options.log_level);
  switch (options.command) {
    case HostOptions::Command::kHelp:
      return ShowHelp(options);
    case HostOptions::Command::kVersion:
      std::printf("%s\n", HostVersion().c_str());
      return kExitOk;
    case HostOptions::Command::kHistory:
      return RunHistory(options, Report);
    case HostOptions::Command::kInfo:
      return RunInfo(options, Report);
    case HostOptions::Command::kCheck:
      return RunCheck(options, Report);
    case HostOptions::Command::kMap:
      return RunMap(options, Report);
    case HostOptions::Command::kControls:
      return RunControls(options, Report);
    case HostOptions::Command::kControl:
      return RunControl(options, Report);
    case HostOptions::Command::kStatus:
      return RunStatus(options, Report);
    case HostOptions::Command::kPasswd:
      return RunPasswd(options, Report);
    // Polling leaves the switch for the return below. A Command value without its own case would
    // end up there too, and start polling.
    case HostOptions::Command::kPoll:
      break;
  }
  return RunPoll(options, Report);
}
