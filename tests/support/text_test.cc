#include "support/text.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  yes \r\n", "yes"},
      // U+00A0, U+3000 and U+2009 around the word, U+202F inside it
      {"\xC2\xA0\xE3\x80\x80" "a\xE2\x80\xAF" "b\xE2\x80\x89", "a\xE2\x80\xAF" "b"},
      // U+2010 (a hyphen) shares its first two bytes with the spaces U+2000 to U+200A
      {"\xE2\x80\x90", "\xE2\x80\x90"},
      // U+0085 at the end, after a two-byte letter
      {"caf\xC3\xA9\xC2\x85", "caf\xC3\xA9"},
      // a byte that is not UTF-8 is kept as text
      {" \xFF ", "\xFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_whitespace(c.text), c.trimmed) << testing::PrintToString(std::string(c.text));
  }
}

TEST(Text, AsciiTrimKeepsOtherWhiteSpace) {
  EXPECT_EQ(trim_ascii_whitespace(" \t\v\f a b \r\n"), "a b");
  EXPECT_EQ(trim_ascii_whitespace(" \n "), "");
  EXPECT_EQ(trim_ascii_whitespace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
}

TEST(Text, LowerAsciiLeavesOtherBytes) {
  EXPECT_EQ(lower_ascii("YeS @Z[`\xC3\x89"), "yes @z[`\xC3\x89");
}

TEST(Text, NormalizeSlashes) {
  EXPECT_EQ(normalize_slashes("src\\util\\math"), "src/util/math");
  EXPECT_EQ(normalize_slashes("a/b"), "a/b");
}

}  // namespace
}  // namespace tarn
