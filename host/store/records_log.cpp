#include "records_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_guard.h"
#include "record_format.h"

namespace {

// How long a pipe's reader may keep the log from taking a line before the log gives up.
constexpr int kPipeWaitMs = 1000;
// Room for a line of a few hundred bytes of record with its values; a longer one grows it.
constexpr std::size_t kLineReserve = 2048;

}  // namespace

RecordsLog::~RecordsLog() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

bool RecordsLog::Open(const std::string& path, std::string& error) {
  path_ = path == "-" ? "(standard output)" : path;
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    owned_ = false;
  } else {
    // A FIFO waits here for its reader; a stop signal interrupts the wait.
    std::string why;
    fd_ = OpenForAppend(path, why);
    if (fd_ < 0) {
      error = "records file " + path + ": " + why;
      return false;
    }
    owned_ = true;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    error = "records file " + path_ + ": " + std::strerror(errno);
    return false;
  }
  regular_ = S_ISREG(st.st_mode);
  buffer_.reserve(kLineReserve);
  // A pipe's reader that stops reading must not hold a write up for ever (see WriteAll).
  if (S_ISFIFO(st.st_mode)) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (regular_) {
    // The log's own descriptor is write-only; the last byte is read through another.
    const int reader = st.st_size > 0 ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    char last = '\n';
    if (reader >= 0 && ::pread(reader, &last, 1, st.st_size - 1) == 1 && last != '\n') {
      needs_newline_ = true;
    }
    if (reader >= 0) ::close(reader);
  }
  return true;
}

bool RecordsLog::WriteLine(const std::string& line) {
  if (fd_ < 0) return true;
  if (failed_) return false;
  StartLine();
  buffer_ += line;
  return FinishLine();
}

bool RecordsLog::WriteRecord(const RecordLineFields& fields) {
  if (fd_ < 0) return true;
  if (failed_) return false;
  StartLine();
  AppendRecordJsonLine(buffer_, fields);
  return FinishLine();
}

void RecordsLog::StartLine() {
  buffer_.clear();
  if (needs_newline_) buffer_ += '\n';
}

bool RecordsLog::FinishLine() {
  buffer_ += '\n';
  // Where the line starts: with O_APPEND every write goes to the end.
  const off_t start = regular_ ? ::lseek(fd_, 0, SEEK_END) : 0;
  int err = 0;
  if (WriteAll(buffer_, err)) {
    needs_newline_ = false;
    return true;
  }
  std::string why = std::strerror(err);
  if (regular_ && start >= 0) {
    if (::ftruncate(fd_, start) == 0) {
      why += "; the line cut short was removed";
    } else {
      why += "; the line cut short could not be removed: " + std::string(std::strerror(errno));
    }
  }
  Fail(why);
  return false;
}

bool RecordsLog::WriteAll(const std::string& text, int& err) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, kPipeWaitMs);
      if (ready > 0 && (p.revents & POLLOUT) != 0) continue;
      err = ready == 0 ? ETIMEDOUT : (ready < 0 ? errno : EPIPE);
      return false;
    }
    err = n == 0 ? EIO : errno;
    return false;
  }
  return true;
}

void RecordsLog::Fail(const std::string& why) {
  failed_ = true;
  error_ = "records file " + path_ + ": cannot write: " + why;
}
