// Outside text shown in a log line, a status or a stored reason: one line, valid UTF-8,
// and no text can pass for another.
#include <gtest/gtest.h>

#include <string>

#include "log.h"

namespace {

struct EscapeCase {
  std::string raw, shown;
};

TEST(EscapeText, ControlCharactersAndBadBytesAreShownNotCopied) {
  const EscapeCase cases[] = {
      {"boiler", "boiler"},
      {"", ""},
      {"a\nb", "a\\nb"},
      {"\r\t", "\\r\\t"},
      {std::string("id\0x", 4), "id\\u0000x"},
      {"\x1b[31m", "\\u001b[31m"},
      {"\x7f", "\\u007f"},
      {"back\\slash", "back\\\\slash"},
      {"\\n", "\\\\n"},  // a typed backslash and n is not a newline
      {"K\xc3\xa4lte \xe2\x82\xac", "K\xc3\xa4lte \xe2\x82\xac"},  // UTF-8 is kept
      {"\xf0\x9f\x94\xa5", "\xf0\x9f\x94\xa5"},
      {"\xc2\x85", "\\u0085"},                       // C1 next line
      {"\xe2\x80\xa8", "\\u2028"},                   // line separator
      {"\xff", "\\xff"},                             // never UTF-8
      {"\xc3", "\\xc3"},                             // cut short
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"\xe2\x82x", "\\xe2\\x82x"},
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(EscapeText(c.raw), c.shown) << c.shown;
}

TEST(EscapeText, AForgedLogLineStaysOnTheLineItCameIn) {
  const std::string forged =
      "x\n[boiler] control 320 {\"signal_id\":\"1\"}: acknowledged by the device";
  const std::string line = FormatLogLine(LogLevel::kInfo, false, "refused: " + EscapeText(forged));
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

TEST(Utf8, ValidityAndLengthInCharacters) {
  EXPECT_TRUE(IsUtf8(""));
  EXPECT_TRUE(IsUtf8("K\xc3\xa4lte \xe2\x82\xac \xf0\x9f\x94\xa5"));
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "\xef\xbb"}) {
    EXPECT_FALSE(IsUtf8(bad)) << EscapeText(bad);
  }
  EXPECT_EQ(CountCharacters("abc"), 3u);
  EXPECT_EQ(CountCharacters("\xc3\xa4\xe2\x82\xac\xf0\x9f\x94\xa5"), 3u);
  EXPECT_EQ(CountCharacters("a\xff"
                            "b"),
            3u);
}

}  // namespace
