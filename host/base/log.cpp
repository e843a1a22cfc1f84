#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<LogLevel> g_level{LogLevel::kInfo};
std::atomic<bool> g_journal{false};

bool ReadDecimal(const char*& p, unsigned long long& value) {
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtoull(p, &end, 10);
  if (errno != 0) return false;
  p = end;
  return true;
}

}  // namespace

std::optional<LogLevel> ParseLogLevel(const std::string& text) {
  if (text == "error") return LogLevel::kError;
  if (text == "warning") return LogLevel::kWarning;
  if (text == "info") return LogLevel::kInfo;
  if (text == "debug") return LogLevel::kDebug;
  return std::nullopt;
}

// Every line of a message gets the prefix, so the journal keeps each line's level.
std::string FormatLogLine(LogLevel level, bool journal, const std::string& message) {
  const std::string prefix =
      journal ? "<" + std::to_string(static_cast<int>(level)) + ">" : std::string("qrxhost: ");
  std::string line = prefix;
  for (const char c : message) {
    line += c;
    if (c == '\n') line += prefix;
  }
  line += '\n';
  return line;
}

bool IsJournalStream(const char* journal_stream, dev_t dev, ino_t ino) {
  if (journal_stream == nullptr) return false;
  const char* p = journal_stream;
  unsigned long long stream_dev = 0, stream_ino = 0;
  if (!ReadDecimal(p, stream_dev) || *p++ != ':' || !ReadDecimal(p, stream_ino) || *p != '\0') {
    return false;
  }
  return stream_dev == static_cast<unsigned long long>(dev) &&
         stream_ino == static_cast<unsigned long long>(ino);
}

void Log::SetLevel(LogLevel level) { g_level = level; }
LogLevel Log::Level() { return g_level; }

void Log::DetectJournal() {
  struct stat st {};
  g_journal = fstat(STDERR_FILENO, &st) == 0 &&
              IsJournalStream(std::getenv("JOURNAL_STREAM"), st.st_dev, st.st_ino);
}

bool Log::ToJournal() { return g_journal; }

bool Log::Enabled(LogLevel level) {
  return static_cast<int>(level) <= static_cast<int>(g_level.load());
}

void Log::Write(LogLevel level, const std::string& message) {
  if (!Enabled(level)) return;
  const std::string line = FormatLogLine(level, g_journal, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}
