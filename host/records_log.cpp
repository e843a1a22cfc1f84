/*
 * Sends text lines to an opened file or to the program's own output, and closes only what it
 * opened itself.
 */
#include "records_log.h"

#include <cerrno>
#include <cstring>

#include "trace_output.h"

RecordsLog::~RecordsLog() {
  if (owned_ && file_ != nullptr) std::fclose(file_);
}

bool RecordsLog::Open(const std::string& path, std::string& error) {
  if (path == "-") {
    file_ = ProgramOutput();  // standard output even when the module's trace is routed away
    owned_ = false;
    return true;
  }
  file_ = std::fopen(path.c_str(), "ae");
  if (file_ == nullptr) {
    error = "cannot open records file " + path + ": " + std::strerror(errno);
    return false;
  }
  owned_ = true;
  return true;
}

bool RecordsLog::WriteLine(const std::string& line) {
  // With no file open the line is dropped and counts as written, so callers need no check of their
  // own.
  if (file_ == nullptr) return true;
  const bool written = std::fputs(line.c_str(), file_) >= 0 && std::fputc('\n', file_) != EOF;
  return std::fflush(file_) == 0 && written;
}
