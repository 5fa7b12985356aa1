#include "support/quote.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(Quote, Text) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string_view("z\0z", 3), "\"z\\0z\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.input), c.expected) << c.input;
}

// Texts are escaped a character at a time, so pieces cut between characters (as the stop message
// of `fmt` is, at each error and each line feed that joins two) give the whole text's bytes.
TEST(Quote, BodyInPiecesMatchesTheWholeText) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"found '\x01' expected '\"'", "\n", "caf\xc3\xa9 \\q"},
      {"t\t", "\r", std::string_view("\0", 1), "\x7f\xc2\x85"},
      // A cut-off sequence before a line feed is replaced alike, whole or in pieces.
      {"a\xc3", "\n", "\xa9" "b"},
      {"", "\n", ""},
  };
  for (const auto& pieces : cases) {
    std::string whole;
    std::string body;
    for (std::string_view piece : pieces) {
      whole += piece;
      append_quoted_body(body, piece);
    }
    EXPECT_EQ("\"" + body + "\"", quote_text(whole)) << whole;
  }
}

TEST(Quote, EscapeControlsKeepsPrintableTextAsItIs) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"a \"b\" \\c", "a \"b\" \\c"},
      {"\x1b[31mred\nnext", "\\u{1b}[31mred\\nnext"},
      {std::string_view("z\0\r\t\x7f", 5), "z\\0\\r\\t\\u{7f}"},
      {"\xc2\x9b" "6n", "\\u{9b}6n"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.input), c.expected) << c.input;
}

TEST(Quote, PathWritesInvalidBytesAsHex) {
  EXPECT_EQ(quote_path("/tmp/a\xff/b"), "\"/tmp/a\\xff/b\"");
  EXPECT_EQ(quote_path("/home/u/.vim/syntax/orm.vim"), "\"/home/u/.vim/syntax/orm.vim\"");
}

TEST(OsError, MessageAndDebugForms) {
  EXPECT_EQ(os_error_message(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_message(EEXIST), "File exists (os error 17)");
  EXPECT_EQ(os_error_debug(EACCES), "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
  EXPECT_EQ(os_error_debug(ENOENT), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(os_error_kind(ENOTDIR), "NotADirectory");
  EXPECT_EQ(os_error_kind(EPERM), "PermissionDenied");
  EXPECT_EQ(os_error_kind(ENXIO), "Uncategorized");
}

}  // namespace
}  // namespace tarn
