// The --records file: one JSON object per line, appended line by line with write(2).
//
// A line is written whole or not at all: when a write is cut short (a full disk, a file
// size limit) the file is cut back to its last complete line. A file that does not end in
// a newline (a host killed during a write, an editor) gets one before the first new line,
// so two records never share a line. The first failure is kept: the log then refuses
// every later line, and LastError() names the path and the reason.
#pragma once

#include <string>

struct RecordLineFields;

/// Where the host's records lines go: the records file itself, or the history writer,
/// which writes them after the commits queued before them.
class RecordLines {
 public:
  virtual ~RecordLines() = default;
  /// Takes one line (without its newline); false when it cannot be written.
  virtual bool WriteLine(const std::string& line) = 0;
};

class RecordsLog : public RecordLines {
 public:
  RecordsLog() = default;
  ~RecordsLog() override;
  RecordsLog(const RecordsLog&) = delete;
  RecordsLog& operator=(const RecordsLog&) = delete;

  /// Opens `path` for appending ("-": standard output); false and `error` on failure.
  /// Only a regular file (created when nothing is there) or a FIFO is taken, never
  /// through a link the operator did not name (OpenForAppend). A FIFO waits for its
  /// reader (a signal interrupts the wait).
  bool Open(const std::string& path, std::string& error);
  bool IsOpen() const { return fd_ >= 0; }
  /// Writes `line` and a newline; false when they could not be written whole (also for
  /// every line after a failure). A log that is not open takes every line and drops it.
  bool WriteLine(const std::string& line) override;
  /// Writes the records line of `fields` (AppendRecordJsonLine) as WriteLine does; once the
  /// log's buffer has grown to a line's size, a line allocates nothing.
  bool WriteRecord(const RecordLineFields& fields);
  /// True once a write has failed.
  bool Failed() const { return failed_; }
  /// What went wrong, naming the path: "records file PATH: cannot write: REASON".
  const std::string& LastError() const { return error_; }
  const std::string& Path() const { return path_; }

 private:
  void StartLine();
  bool FinishLine();
  bool WriteAll(const std::string& text, int& err);
  void Fail(const std::string& why);

  int fd_ = -1;
  bool owned_ = false;
  bool regular_ = false;        // a regular file, which a short write can be cut back in
  bool needs_newline_ = false;  // the file does not end in one yet
  bool failed_ = false;
  std::string path_;
  std::string error_;
  std::string buffer_;  // the line being written, its newlines included; kept for the next
};
