// The error record of the lexer and the grammars, its merge rule and its one-line texts.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "syntax/token.h"

namespace tarn::syntax {

// One thing that would have been accepted at the error position.
struct Pattern {
  enum class Kind : uint8_t { Token, Char, Label, Identifier, Any, SomethingElse, EndOfInput };
  Kind kind = Kind::EndOfInput;
  Token token;            // Kind::Token
  char32_t ch = 0;        // Kind::Char
  std::string_view text;  // Kind::Label, Kind::Identifier (static or source-backed text)

  friend bool operator==(const Pattern& a, const Pattern& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case Kind::Token: return a.token == b.token;
      case Kind::Char: return a.ch == b.ch;
      case Kind::Label:
      case Kind::Identifier: return a.text == b.text;
      default: return true;
    }
  }
};

// What stood at the error position: a token (parser), a character (lexer), or end of input.
struct Found {
  enum class Kind : uint8_t { EndOfInput, Token, Char };
  Kind kind = Kind::EndOfInput;
  Token token;
  char32_t ch = 0;
};

// A labelled rule inside which an error lies.
struct Context {
  std::string_view label;
  Span span;
};

// The patterns an error expected, built once and shared by every error that expects the same:
// a text with an error on every line has a few distinct lists, not one per error. Immutable.
class ExpectedList {
 public:
  ExpectedList() = default;
  ExpectedList(std::initializer_list<Pattern> patterns) : ExpectedList(std::vector<Pattern>(patterns)) {}
  ExpectedList(std::vector<Pattern> patterns)
      : patterns_(patterns.empty() ? nullptr
                                   : std::make_shared<const std::vector<Pattern>>(std::move(patterns))) {}

  size_t size() const { return patterns_ ? patterns_->size() : 0; }
  bool empty() const { return size() == 0; }
  const Pattern* begin() const { return patterns_ ? patterns_->data() : nullptr; }
  const Pattern* end() const { return begin() + size(); }
  const Pattern& operator[](size_t i) const { return (*patterns_)[i]; }
  const Pattern& front() const { return patterns_->front(); }
  const Pattern& back() const { return patterns_->back(); }

 private:
  std::shared_ptr<const std::vector<Pattern>> patterns_;  // null when empty
};

// About a hundred bytes, and no heap of its own but the contexts: a text can hold an error per
// line.
struct ParseError {
  Span span;
  // Set: a validation's message (static text), expected/found unused.
  std::optional<std::string_view> custom;
  ExpectedList expected;  // no duplicates, in first-recorded order
  Found found;
  std::vector<Context> contexts;  // innermost first
};

// The one-line text of a lexer or grammar error:
// "found 'Punc')'' expected operand, or end of input in binary at 0..3"
std::string parse_error_display(const ParseError& error);

// The reason alone, without contexts.
std::string parse_error_reason_display(const ParseError& error);

}  // namespace tarn::syntax
