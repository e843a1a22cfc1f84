/*
 * Detects whether a descriptor leads to the null device and, if so, swaps the C stream while
 * leaving the descriptor itself alone.
 */
#include "trace_sink.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

std::FILE* OpenDroppingStream() { return std::fopen("/dev/null", "re"); }

bool IsNullDevice(int fd) {
  struct stat of_fd {};
  struct stat of_null {};
  // Device numbers are compared, not paths, so another node for the same device matches too.
  return fstat(fd, &of_fd) == 0 && S_ISCHR(of_fd.st_mode) && stat("/dev/null", &of_null) == 0 &&
         S_ISCHR(of_null.st_mode) && of_fd.st_rdev == of_null.st_rdev;
}

bool DropDiscardedTrace() {
  if (!IsNullDevice(STDOUT_FILENO)) return false;
  std::FILE* sink = OpenDroppingStream();
  if (sink == nullptr) return false;
  std::fflush(stdout);
  stdout = sink;  // glibc's stdout is a plain variable, and printf writes where it points
  return true;
}
