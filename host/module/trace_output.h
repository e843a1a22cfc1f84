// Where the module's trace goes. The module writes it to standard output with
// printf and std::cout; qrxhost points both at a file or at a sink that drops it.
// Output qrxhost itself means for standard output goes to ProgramOutput().
#pragma once

#include <cstdio>
#include <string>

/// "" leaves standard output as it is; "off" drops the trace without a system call;
/// anything else is a file the trace is appended to. False and `error` when the
/// file cannot be opened.
bool RouteTrace(const std::string& where, std::string& error);

/// Standard output as it was before RouteTrace.
std::FILE* ProgramOutput();
