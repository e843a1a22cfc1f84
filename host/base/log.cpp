/*
 * Decodes UTF-8 by hand to escape, validate and count outside text, and writes levelled messages
 * to standard error. The text functions share one decoder and step by the length it returns; those
 * that go on past a broken byte step over it singly, so no input can stall them. The level and the
 * journal flag are process-wide. DetectJournal has to run before the first message that should
 * carry a syslog prefix, and Write does not escape, so outside text must go through EscapeText
 * beforehand.
 */
#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Atomic, so one thread may change the level while others log. Until they are set, messages up to
// kInfo are kept and the plain prefix is used.
std::atomic<LogLevel> g_level{LogLevel::kInfo};
std::atomic<bool> g_journal{false};

// The length of the UTF-8 sequence at the start of `text` and its code point; 0 when the
// bytes there are not a valid sequence (overlong forms and surrogates included).
std::size_t DecodeUtf8(std::string_view text, char32_t& code) {
  // The cast matters where char is signed: 0xC3 would otherwise be negative. The text must not be
  // empty, as byte 0 is read unchecked.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 only codes past U+10FFFF,
  // so the ranges leave them out.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
  // gives 2, then 0x82, then 0x20AC. On a later failure `code` holds a partial value, so callers
  // must test the length first.
  code = lead & (0x7Fu >> length);
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3Fu);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool IsControl(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

// Writes the highest digit first: 0x1b with 4 digits becomes "001b".
void AppendHex(std::string& out, unsigned value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xFu];
}

// strtoull would skip spaces and take a sign, so the first character must be a digit. `p` moves
// only on success.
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

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t code = 0;
    const std::size_t length = DecodeUtf8(text, code);
    // Only one byte is consumed, so a character after a cut sequence survives: C3 followed by "A"
    // becomes "\xc3A".
    if (length == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    // Doubling the backslash keeps a typed "\n" of two characters distinct from a real line break.
    if (code == '\\') {
      out += "\\\\";
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else if (IsControl(code)) {
      out += "\\u";
      // Four digits are enough, as the highest code IsControl accepts is 0x2029.
      AppendHex(out, static_cast<unsigned>(code), 4);
    } else {
      out.append(text.data(), length);
    }
    text.remove_prefix(length);
  }
  return out;
}

bool IsUtf8(std::string_view text) {
  char32_t code = 0;
  while (!text.empty()) {
    const std::size_t length = DecodeUtf8(text, code);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

bool HasControlCharacters(std::string_view text) {
  char32_t code = 0;
  while (!text.empty()) {
    const std::size_t length = DecodeUtf8(text, code);
    // A stray byte 0x85 is invalid and not a control character; the pair C2 85 is one.
    if (length > 0 && IsControl(code)) return true;
    text.remove_prefix(std::max<std::size_t>(1, length));
  }
  return false;
}

std::size_t CountCharacters(std::string_view text) {
  std::size_t count = 0;
  char32_t code = 0;
  while (!text.empty()) {
    text.remove_prefix(std::max<std::size_t>(1, DecodeUtf8(text, code)));
    ++count;
  }
  return count;
}

std::optional<LogLevel> ParseLogLevel(const std::string& text) {
  if (text == "error") return LogLevel::kError;
  if (text == "warning") return LogLevel::kWarning;
  if (text == "info") return LogLevel::kInfo;
  if (text == "debug") return LogLevel::kDebug;
  return std::nullopt;
}

// Every line of a message gets the prefix, so the journal keeps each line's level.
std::string FormatLogLine(LogLevel level, bool journal, const std::string& message) {
  // For the journal, an error "a\nb" becomes "<3>a\n<3>b\n". A message that ends in a newline
  // gains a further line holding only the prefix.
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
  // Each step reads on from where the one before stopped, so their order matters; the last test
  // refuses trailing text.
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
  // The variable is inherited even by a process whose standard error was redirected, so its
  // presence alone proves nothing. When fstat fails the flag is false.
  g_journal = fstat(STDERR_FILENO, &st) == 0 &&
              IsJournalStream(std::getenv("JOURNAL_STREAM"), st.st_dev, st.st_ino);
}

bool Log::ToJournal() { return g_journal; }

bool Log::Enabled(LogLevel level) {
  // Lower numbers are more severe: at kInfo (6) a warning (4) passes and debug (7) does not.
  return static_cast<int>(level) <= static_cast<int>(g_level.load());
}

void Log::Write(LogLevel level, const std::string& message) {
  if (!Enabled(level)) return;
  const std::string line = FormatLogLine(level, g_journal, message);
  // One call for the whole text keeps the lines of messages from several threads from mixing.
  std::fwrite(line.data(), 1, line.size(), stderr);
}
