// The --records file: one JSON object per line, appended and flushed line by line.
#pragma once

#include <cstdio>
#include <string>

class RecordsLog {
 public:
  RecordsLog() = default;
  ~RecordsLog();
  RecordsLog(const RecordsLog&) = delete;
  RecordsLog& operator=(const RecordsLog&) = delete;

  /// Opens `path` for appending ("-": standard output); false and `error` on failure.
  bool Open(const std::string& path, std::string& error);
  bool IsOpen() const { return file_ != nullptr; }
  /// Writes `line` and a newline, and flushes; false when the write failed.
  bool WriteLine(const std::string& line);

 private:
  std::FILE* file_ = nullptr;
  bool owned_ = false;
};
