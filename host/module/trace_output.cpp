#include "trace_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <streambuf>

#include "file_guard.h"
#include "trace_sink.h"

namespace {

std::FILE* g_program_output = nullptr;

// std::cout's buffer when the trace is off: it takes every character and keeps none.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// std::cout's buffer when the trace goes to a file: the file's own stdio buffer,
// so printf and std::cout lines stay in the order they were written.
class FileBuffer : public std::streambuf {
 public:
  explicit FileBuffer(std::FILE* file) : file_(file) {}

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    return std::fputc(c, file_) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), file_));
  }
  int sync() override { return std::fflush(file_) == 0 ? 0 : -1; }

 private:
  std::FILE* file_;
};

// Appended to, as the records file is: a regular file or a FIFO, never a device.
std::FILE* OpenTraceFile(const std::string& path, std::string& why) {
  const int fd = OpenForAppend(path, why);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "a");
  if (file == nullptr) {
    why = std::strerror(errno);
    close(fd);
  }
  return file;
}

}  // namespace

std::FILE* ProgramOutput() { return g_program_output != nullptr ? g_program_output : stdout; }

// The buffers and files live until the process ends: std::cout and the C library
// flush them at exit, after every static object of ours is gone.
bool RouteTrace(const std::string& where, std::string& error) {
  if (where.empty()) return true;
  std::fflush(stdout);
  std::cout.flush();
  // Off: a stream open only for reading takes no output, so printf on it returns before
  // formatting anything and makes no system call.
  std::string why;
  std::FILE* file = where == "off" ? OpenDroppingStream() : OpenTraceFile(where, why);
  if (file == nullptr) {
    error =
        "cannot open the trace file " + where + ": " + (why.empty() ? std::strerror(errno) : why);
    return false;
  }
  if (g_program_output == nullptr) g_program_output = stdout;
  stdout = file;  // the C library's printf writes to whatever stdout names
  if (where == "off") {
    std::cout.rdbuf(new NullBuffer);
  } else {
    std::cout.rdbuf(new FileBuffer(file));
  }
  return true;
}
