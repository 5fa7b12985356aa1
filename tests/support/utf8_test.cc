#include "support/utf8.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// The check reads eight bytes at a time, then the rest one by one: a byte of 0x80 or above is
// found in every lane of a chunk and in the tail alike.
TEST(Utf8, AsciiOnlyFindsAHighByteAnywhere) {
  EXPECT_TRUE(ascii_only(""));
  EXPECT_TRUE(ascii_only("\x7f"));
  const std::string plain(19, 'a');  // two chunks and a tail of three
  EXPECT_TRUE(ascii_only(plain));
  for (size_t at = 0; at < plain.size(); ++at) {
    for (const char high : {'\x80', '\xff'}) {
      std::string text = plain;
      text[at] = high;
      EXPECT_FALSE(ascii_only(text)) << "byte " << at;
    }
  }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPart) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  EXPECT_EQ(utf8_lossy("a\xffz"), "a" + r + "z");
  EXPECT_EQ(utf8_lossy("a\xe2\x82z"), "a" + r + "z");        // one truncated sequence, one mark
  EXPECT_EQ(utf8_lossy("\xc0\xaf"), r + r);                   // never a valid lead: one mark per byte
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), r + r + r);           // surrogate: the second byte breaks it
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98"), r);
}

TEST(Utf8, AppendEncodesEveryLength) {
  std::string out;
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) append_utf8(out, c);
  EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(utf8_char_at(out, 1).code, U'\u00e9');
  EXPECT_EQ(utf8_char_at(out, 6).code, U'\U0001F600');
}

}  // namespace
}  // namespace tarn
