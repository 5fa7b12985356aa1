#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "syntax/expr.h"
#include "syntax/line_index.h"
#include "syntax/parsed_file.h"

#include "syntax/golden.h"

namespace tarn::syntax {
namespace {

// The name assigned by the first statement, read through the tree and its tokens.
std::string first_assigned_name(const ParsedFile& file) {
  const ExprTree* tree = file.tree();
  if (tree == nullptr) return "<no tree>";
  const auto block = tree->get<expr::Block>(tree->root());
  ExprId first = tree->items(block.items).front();
  if (auto statement = tree->get_if<expr::Statement>(first)) first = statement->inner.expr;
  const auto assign = tree->get_if<expr::Assign>(first);
  if (!assign) return "<no assignment>";
  return golden::id_name(*tree, assign->id).value_or("<no name>");
}

std::vector<std::string> token_texts(const ParsedFile& file) {
  std::vector<std::string> texts;
  for (const SpannedToken& t : file.tokens()) texts.emplace_back(t.token.text());
  for (const SpannedToken& t : file.comments()) texts.emplace_back(t.token.text());
  return texts;
}

// Short texts live inside the string object itself (no heap block), which is exactly what a
// move would carry away from views into it; long ones do not.
TEST(ParsedFile, ViewsSurviveMovesCopiesAndContainers) {
  const std::string texts[] = {
      "abc: 1;",
      "abc: 1; // " + std::string(200, 'c') + "\nxyz: 2;",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    ParsedFile original = parse_file(Syntax::Ormel, text);
    const std::vector<std::string> expected = token_texts(original);
    ASSERT_EQ(first_assigned_name(original), "abc");

    ParsedFile copy = original;
    ParsedFile moved = std::move(original);
    std::vector<ParsedFile> files;
    for (int i = 0; i < 100; ++i) files.push_back(copy);  // reallocations move the elements
    std::map<std::string, ParsedFile> documents;
    documents["file:///a.orm"] = moved;
    ParsedFile reassigned;
    reassigned = files.back();
    copy = ParsedFile();

    for (const ParsedFile* file : {&moved, &files.front(), &files.back(),
                                   &documents.at("file:///a.orm"), &reassigned}) {
      EXPECT_EQ(first_assigned_name(*file), "abc");
      EXPECT_EQ(token_texts(*file), expected);
      EXPECT_EQ(file->text(), text);
    }
  }
}

TEST(ParsedFile, CommentsAreSetAsideAndMergedBackInOrder) {
  const ParsedFile file = parse_file(Syntax::Brisel, "/* a */ x: 1; // b\ny: x\n// c\n");
  ASSERT_TRUE(file.lexed());
  ASSERT_NE(file.tree(), nullptr);
  EXPECT_EQ(file.comments().size(), 3u);
  for (const SpannedToken& t : file.tokens()) EXPECT_NE(t.token.kind, TokenKind::Comment);

  const std::vector<Span> all = file.all_token_spans();
  ASSERT_EQ(all.size(), file.tokens().size() + 3);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].start, all[i].start);
  // Each token keeps its place among the comments: the first one follows the block comment.
  size_t comments_before = 1;
  for (size_t i = 0; i < file.tokens().size(); ++i) {
    const uint32_t start = file.tokens()[i].span.start;
    while (comments_before < 3 && file.comments()[comments_before].span.start < start) ++comments_before;
    EXPECT_EQ(all[i + comments_before], file.tokens()[i].span) << i;
  }
  EXPECT_EQ(all.front(), file.comments()[0].span);
}

TEST(ParsedFile, ErrorsComeFromTheStageThatFailed) {
  struct Case {
    const char* text;
    Syntax syntax;
    size_t lex_errors;
    size_t parse_errors;
    bool tree;
  };
  const Case cases[] = {
      {"x: 1;", Syntax::Ormel, 0, 0, true},
      {"x: (1", Syntax::Ormel, 0, 1, false},
      // The lexer skips what it cannot read and goes on; the grammar reads what it kept.
      {"x: \"open", Syntax::Brisel, 1, 0, true},
      {" \n ", Syntax::Brisel, 1, 0, false},        // white space alone does not lex
      {"", Syntax::Brisel, 0, 0, true},
      {"f: {[mod] 1}", Syntax::Brisel, 0, 1, true},  // a validation error keeps the tree
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedFile file = parse_file(c.syntax, c.text);
    EXPECT_EQ(file.lex_errors().size(), c.lex_errors);
    EXPECT_EQ(file.parse_errors().size(), c.parse_errors);
    EXPECT_EQ(file.tree() != nullptr, c.tree);
    EXPECT_EQ(file.syntax(), c.syntax);
  }
}

// What is kept of a file is the file's own text and line index, and they outlive the file.
TEST(ParsedFile, SharedTextAndLinesOutliveTheFile) {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const LineIndex> lines;
  {
    const ParsedFile file = parse_file(Syntax::Ormel, "a: 1;\n" + std::string(100, 'b'));
    text = file.shared_text();
    lines = file.shared_lines();
    EXPECT_EQ(text->data(), file.text().data());
    EXPECT_EQ(lines.get(), &file.lines());
  }
  EXPECT_EQ(lines->text().data(), text->data());
  EXPECT_EQ(lines->line_count(), 2u);
  EXPECT_EQ(lines->line_text(1), std::string(100, 'b'));
}

TEST(ParsedFile, DefaultMadeFileIsEmpty) {
  const ParsedFile file;
  EXPECT_EQ(file.text(), "");
  EXPECT_FALSE(file.lexed());
  EXPECT_EQ(file.tree(), nullptr);
  EXPECT_TRUE(file.all_token_spans().empty());
  EXPECT_EQ(file.lines().line_count(), 1u);
}

TEST(SyntaxForFileName, OnlyOrmIsOrmel) {
  EXPECT_EQ(syntax_for_file_name("a.orm"), Syntax::Ormel);
  EXPECT_EQ(syntax_for_file_name("a.bri"), Syntax::Brisel);
  EXPECT_EQ(syntax_for_file_name("a.ORM"), Syntax::Brisel);
  EXPECT_EQ(syntax_for_file_name("orm"), Syntax::Brisel);
  // The extension is what follows the last dot, wherever that is.
  EXPECT_EQ(syntax_for_file_name(".orm"), Syntax::Ormel);
  EXPECT_EQ(syntax_for_file_name("dir/a.bri.orm"), Syntax::Ormel);
  EXPECT_EQ(syntax_for_file_name("dir/a.orm.bri"), Syntax::Brisel);
  EXPECT_EQ(syntax_for_file_name("dir.orm/a"), Syntax::Brisel);
  EXPECT_EQ(syntax_for_file_name("a.orm "), Syntax::Brisel);
}

TEST(SyntaxForExtension, OrmAndBriExactly) {
  const struct {
    const char* extension;
    std::optional<Syntax> syntax;
  } cases[] = {{"orm", Syntax::Ormel},   {"bri", Syntax::Brisel},  {"ORM", std::nullopt},
               {".orm", std::nullopt},   {"txt", std::nullopt},    {"", std::nullopt},
               {"orm ", std::nullopt},   {"orm.bri", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(syntax_for_extension(c.extension), c.syntax) << c.extension;
}

// The value of the first statement's assignment, and how many indices its target takes.
std::optional<std::pair<ExprKind, size_t>> first_assignment(const ParsedFile& file) {
  const ExprTree* tree = file.tree();
  if (tree == nullptr) return std::nullopt;
  ExprId first = tree->items(tree->get<expr::Block>(tree->root()).items).front();
  if (auto statement = tree->get_if<expr::Statement>(first)) first = statement->inner.expr;
  const auto assign = tree->get_if<expr::Assign>(first);
  if (!assign) return std::nullopt;
  return std::pair{tree->kind(assign->value), tree->items(assign->indices).size()};
}

// The punctuation record is what each grammar reads: a call, a list and indices written with
// it parse to those nodes.
TEST(Punctuation, IsWhatEachGrammarReads) {
  for (const Syntax syntax : {Syntax::Ormel, Syntax::Brisel}) {
    const Punctuation& p = punctuation_of(syntax);
    auto two = [&](std::string_view open, std::string_view close) {
      return std::string(open) + "a" + std::string(p.separator) + " b" + std::string(close);
    };
    const struct {
      std::string text;
      ExprKind value;
      size_t indices;
    } cases[] = {
        {"x: f" + two(p.open, p.close), ExprKind::Call, 0},
        {"x: " + two(p.list_open, p.list_close), ExprKind::List, 0},
        {"x" + two(p.open, p.close) + ": 3", ExprKind::Lit, 2},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      const ParsedFile file = parse_file(syntax, c.text);
      EXPECT_FALSE(file.has_errors());
      EXPECT_EQ(first_assignment(file), std::pair(c.value, c.indices));
    }
  }
}

TEST(SyntaxForExtension, OnlyTheTwoKinds) {
  const std::pair<const char*, std::optional<Syntax>> cases[] = {
      {"orm", Syntax::Ormel}, {"bri", Syntax::Brisel}, {"ORM", std::nullopt},
      {".orm", std::nullopt}, {"txt", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& [extension, syntax] : cases) {
    EXPECT_EQ(syntax_for_extension(extension), syntax) << extension;
    if (syntax) {
      EXPECT_EQ(syntax_extension(*syntax), extension);
    }
  }
}

// "é" is two bytes and one UTF-16 unit; "😀" four bytes and two units (a surrogate pair).
TEST(LineIndex, ConvertsOffsetsAndPositionsBothWays) {
  const std::string text = "ab\r\n\xC3\xA9x\n\xF0\x9F\x98\x80y\n";
  const LineIndex index(text);
  ASSERT_EQ(index.line_count(), 4u);
  EXPECT_EQ(index.line_end(0), 3u);  // the "\r" belongs to the line

  struct Case {
    uint32_t offset;
    LinePosition bytes, utf16, chars;
  };
  const Case cases[] = {
      {0, {0, 0}, {0, 0}, {0, 0}},
      {2, {0, 2}, {0, 2}, {0, 2}},    // the "\r"
      {4, {1, 0}, {1, 0}, {1, 0}},    // "é"
      {6, {1, 2}, {1, 1}, {1, 1}},    // "x"
      {8, {2, 0}, {2, 0}, {2, 0}},    // the emoji
      {12, {2, 4}, {2, 2}, {2, 1}},   // "y"
      {14, {3, 0}, {3, 0}, {3, 0}},   // the end of the text, on the empty last line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(index.position(c.offset, ColumnUnit::Byte), c.bytes);
    EXPECT_EQ(index.position(c.offset, ColumnUnit::Utf16), c.utf16);
    EXPECT_EQ(index.position(c.offset, ColumnUnit::Char), c.chars);
    EXPECT_EQ(index.offset(c.bytes, ColumnUnit::Byte), c.offset);
    EXPECT_EQ(index.offset(c.utf16, ColumnUnit::Utf16), c.offset);
    EXPECT_EQ(index.offset(c.chars, ColumnUnit::Char), c.offset);
  }
}

TEST(LineIndex, OutOfRangeAndInsideCharacters) {
  const std::string text = "\xF0\x9F\x98\x80y\nz";
  const LineIndex index(text);
  // Inside a character: its start.
  EXPECT_EQ(index.position(2, ColumnUnit::Char), (LinePosition{0, 0}));
  EXPECT_EQ(index.offset({0, 1}, ColumnUnit::Utf16), 0u);  // between the surrogate halves
  EXPECT_EQ(index.offset({0, 2}, ColumnUnit::Byte), 0u);
  // Past a line's end, past the last line, past the text.
  EXPECT_EQ(index.offset({0, 3}, ColumnUnit::Char), std::nullopt);
  EXPECT_EQ(index.offset({0, 2}, ColumnUnit::Char), 5u);  // the line's end is a position
  EXPECT_EQ(index.offset({2, 0}, ColumnUnit::Char), std::nullopt);
  EXPECT_EQ(index.position(99, ColumnUnit::Char), (LinePosition{1, 1}));
  // A byte that is not UTF-8 counts as one character.
  const std::string bad = "\xFFx";
  EXPECT_EQ(LineIndex(bad).position(1, ColumnUnit::Char), (LinePosition{0, 1}));
}

// Counting characters stops at the ends of the text and between characters, never inside a
// well-formed character or a "\r\n" break; a byte that is not UTF-8 is a character of its own.
TEST(LineIndex, CharacterStops) {
  // "a\r\n" "é" "\xFF" "😀" "\r" "b"
  const std::string text = "a\r\n\xC3\xA9\xFF\xF0\x9F\x98\x80\rb";
  const LineIndex index(text);
  std::vector<uint32_t> stops;
  for (uint32_t offset = 0; offset <= text.size() + 1; ++offset) {
    if (index.character_stop(offset)) stops.push_back(offset);
  }
  EXPECT_EQ(stops, (std::vector<uint32_t>{0, 1, 3, 5, 6, 10, 11, 12}));
}

// The columns a stretch of a line takes: what lies between its two ends' positions.
TEST(LineIndex, ColumnCountOfAStretch) {
  struct Case {
    const char* text;
    uint32_t bytes, utf16, chars;
  };
  const Case cases[] = {
      {"", 0, 0, 0},
      {"abc", 3, 3, 3},
      {"\xC3\xA9x", 3, 2, 2},                // "é" then "x"
      {"\xE2\x98\x95", 3, 1, 1},             // "☕"
      {"a\xF0\x9D\x94\xB8" "b", 6, 4, 3},      // "𝔸" takes a surrogate pair
      {"\xFFx", 2, 2, 2},                     // a byte that is not UTF-8 counts as one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(column_count(c.text, ColumnUnit::Byte), c.bytes);
    EXPECT_EQ(column_count(c.text, ColumnUnit::Utf16), c.utf16);
    EXPECT_EQ(column_count(c.text, ColumnUnit::Char), c.chars);
  }
}

// A cursor answers as position() does, whatever order the offsets come in: ascending ones are
// counted on from the one before, others from their line's start.
TEST(LineIndex, CursorGivesWhatPositionGives) {
  const std::string text = "ab\r\n\xC3\xA9x\n\xF0\x9F\x98\x80y\n";
  const LineIndex index(text);
  struct Step {
    uint32_t offset;
    LinePosition chars;
  };
  const Step steps[] = {
      {0, {0, 0}}, {2, {0, 2}}, {3, {0, 3}},  {6, {1, 1}},  {5, {1, 0}},   // back, inside "é"
      {6, {1, 1}}, {12, {2, 1}}, {4, {1, 0}}, {13, {2, 2}}, {99, {3, 0}},  // past the text
  };
  for (const ColumnUnit unit : {ColumnUnit::Byte, ColumnUnit::Utf16, ColumnUnit::Char}) {
    LineIndex::Cursor cursor(index, unit);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.offset);
      const LinePosition at = cursor.position(step.offset);
      EXPECT_EQ(at, index.position(step.offset, unit));
      if (unit == ColumnUnit::Char) {
        EXPECT_EQ(at, step.chars);
      }
    }
  }
}

// The index reads the text it was built over, not a cache: a text changed in place to the
// same length gets a new index with the new lines.
TEST(LineIndex, FollowsTheTextItWasBuiltOver) {
  std::string text = "a\nb\nc";
  EXPECT_EQ(LineIndex(text).line_count(), 3u);
  text = "abcd\n";
  EXPECT_EQ(LineIndex(text).line_count(), 2u);
}

}  // namespace
}  // namespace tarn::syntax
