// qrxhost's own messages on standard error, with a level. When standard error is
// the journal (systemd sets JOURNAL_STREAM to its device and inode), each line
// starts with its syslog priority, "<3>" and so on, so the journal keeps the level.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

/// Outside text (names, topics, request texts, device answers) made safe to show in a log
/// line, a status, a stored reason or a JSON text: control characters (C0, DEL, C1, and
/// the line and paragraph separators) become "\n", "\r", "\t" or "\u0000" and the like,
/// a backslash "\\", and a byte that is not part of valid UTF-8 "\xff"; the rest is
/// kept as it is. The result is valid UTF-8, one line, and tells the original apart from
/// any other text.
std::string EscapeText(std::string_view text);
/// True when `text` is valid UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view text);
/// True when `text` holds a character EscapeText writes out as a control character.
bool HasControlCharacters(std::string_view text);
/// The characters (code points) in `text`; a byte that is not valid UTF-8 counts as one.
std::size_t CountCharacters(std::string_view text);

/// Levels with their syslog priorities.
enum class LogLevel { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

/// "error", "warning", "info" or "debug"; nullopt for anything else.
std::optional<LogLevel> ParseLogLevel(const std::string& text);

/// One line as it goes to standard error, newline included: "qrxhost: MESSAGE", or
/// "<P>MESSAGE" for the journal (which names the program itself).
std::string FormatLogLine(LogLevel level, bool journal, const std::string& message);

/// True when `journal_stream` ("DEVICE:INODE", decimal, as systemd sets it) names the
/// file with device `dev` and inode `ino`.
bool IsJournalStream(const char* journal_stream, dev_t dev, ino_t ino);

/// Where messages go and which are kept; one per process.
class Log {
 public:
  /// Messages above `level` (less severe) are dropped.
  static void SetLevel(LogLevel level);
  static LogLevel Level();
  /// Looks at JOURNAL_STREAM and standard error once.
  static void DetectJournal();
  static bool ToJournal();
  static bool Enabled(LogLevel level);
  static void Write(LogLevel level, const std::string& message);
};

inline void LogError(const std::string& m) { Log::Write(LogLevel::kError, m); }
inline void LogWarning(const std::string& m) { Log::Write(LogLevel::kWarning, m); }
inline void LogInfo(const std::string& m) { Log::Write(LogLevel::kInfo, m); }
inline void LogDebug(const std::string& m) { Log::Write(LogLevel::kDebug, m); }
