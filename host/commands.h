// The qrxhost commands; each returns the program's exit status.
#pragma once

#include "host_options.h"

/// Exit statuses of qrxhost.
enum ExitStatus {
  kExitOk = 0,
  kExitFailure = 1,         ///< something could not be set up or used
  kExitUsage = 2,           ///< the command line was not understood
  kExitControlRefused = 3,  ///< a control request was not acknowledged
};

int RunPoll(const HostOptions& options);
int RunHistory(const HostOptions& options);
int RunInfo(const HostOptions& options);

/// Writes "qrxhost: MESSAGE" on standard error.
void Report(const std::string& message);
