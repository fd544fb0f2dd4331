/*
 * Tests the text helpers on both sides of UTF-16 and UTF-8. Utf16ToUtf8 takes a byte budget that
 * the result stays within and never splits a character to fit. Utf8ToUtf16 turns malformed input
 * into U+FFFD replacement characters. CutUtf8 trims UTF-8 to a byte limit, always ending at a
 * character boundary.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

namespace keldrin::platform {
namespace {

TEST(PlatformText, Utf16ToUtf8CutsAtCharacterBoundaries) {
  struct Case {
    const char* name;
    std::u16string in;
    std::size_t max_bytes;
    std::string expected;
  };
  // U+1F600 is one surrogate pair but four UTF-8 bytes, so a budget of 4 holds it only when
  // nothing comes before it. Lone surrogates become U+FFFD, which is three bytes in UTF-8.
  const Case kCases[] = {
      {"ascii fits", u"abc", 3, "abc"},
      {"ascii cut", u"abcd", 3, "abc"},
      {"two-byte char not split", u"a\u00e9", 2, "a"},
      {"three-byte char not split", u"ab\u20ac", 4, "ab"},
      {"surrogate pair kept whole", u"\U0001F600x", 4, "\xF0\x9F\x98\x80"},
      {"surrogate pair not split", u"a\U0001F600", 4, "a"},
      {"lone high surrogate", std::u16string(1, char16_t(0xD800)) + u"z", 100, "\xEF\xBF\xBDz"},
      {"lone low surrogate", std::u16string(1, char16_t(0xDC00)), 100, "\xEF\xBF\xBD"},
      {"zero budget", u"a", 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16ToUtf8(c.in, c.max_bytes), c.expected);
  }
}

TEST(PlatformText, Utf8ToUtf16RoundTripsAndReplacesBadBytes) {
  const std::string good = "Fotos/\xC3\xA9t\xC3\xA9/\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(good)), good);
  struct Case {
    const char* name;
    std::string in;
    std::u16string expected;
  };
  // In these cases every bad byte gets its own U+FFFD. The cut E2 82 sequence gives two, and the
  // four bytes above U+10FFFF give four.
  const Case kCases[] = {
      {"truncated sequence", "a\xE2\x82", u"a\uFFFD\uFFFD"},
      {"stray continuation", "\x80z", u"\uFFFDz"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.in), c.expected);
  }
}

TEST(PlatformText, CutUtf8NeverSplitsACharacter) {
  const std::string text = "ab\xE2\x82\xAC";  // "ab€"
  EXPECT_EQ(CutUtf8(text, 5), text);
  // The euro sign takes bytes 2 to 4, so limits of 3 and 4 both fall inside it and cut back to
  // "ab".
  EXPECT_EQ(CutUtf8(text, 4), "ab");
  EXPECT_EQ(CutUtf8(text, 3), "ab");
  EXPECT_EQ(CutUtf8(text, 2), "ab");
  EXPECT_EQ(CutUtf8(text, 0), "");
}

}  // namespace
}  // namespace keldrin::platform
