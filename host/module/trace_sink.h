// The module traces with printf on standard output. When nothing will ever see that
// output, the cheapest place for it is a stream that takes none: printf on it returns at
// its first check, before formatting anything, and makes no system call.
#pragma once

#include <cstdio>

/// A stream that takes no output (opened for reading from /dev/null); nullptr when
/// /dev/null cannot be opened.
std::FILE* OpenDroppingStream();

/// True when descriptor `fd` is /dev/null, so that what is written to it goes nowhere.
bool IsNullDevice(int fd);

/// When standard output is /dev/null, points `stdout` at a dropping stream, so that the
/// module's trace costs nothing; true when it did.
bool DropDiscardedTrace();
