// The qrxhost commands; each returns the program's exit status.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host_options.h"
#include "json_schema.h"

/// Exit statuses of qrxhost.
enum ExitStatus {
  kExitOk = 0,
  kExitFailure = 1,         ///< something could not be set up or used, or a check failed
  kExitUsage = 2,           ///< the command line was not understood
  kExitControlRefused = 3,  ///< a control request was not acknowledged
  kExitDeviceGivenUp = 4,   ///< a device was given up after --max-failures failed rounds
  kExitControlUnknown = 5,  ///< a control's write went out, but whether it was carried out
                            ///< is not known (its answer came too late or not at all)
  kExitNotAnswered = 6,     ///< --once: a device did not answer its round
};

/// Where a command's messages for the user go (main writes them on standard error).
using Reporter = std::function<void(const std::string&)>;

int RunPoll(const HostOptions& options, const Reporter& report);
int RunHistory(const HostOptions& options, const Reporter& report);
int RunInfo(const HostOptions& options, const Reporter& report);
int RunCheck(const HostOptions& options, const Reporter& report);
int RunMap(const HostOptions& options, const Reporter& report);
int RunControl(const HostOptions& options, const Reporter& report);
int RunControls(const HostOptions& options, const Reporter& report);
int RunStatus(const HostOptions& options, const Reporter& report);
int RunPasswd(const HostOptions& options, const Reporter& report);

/// Each finding on standard error as "FILE: error: PATH: WHAT" (or "warning:").
void ReportFindings(const std::string& file, const std::vector<Finding>& findings);
