/*
 * Renders a ParseError as one line. The reason comes from a custom message, or else from what was
 * found and the expected patterns. Then each context adds " in label at start..end", innermost
 * first.
 */
#include "syntax/parse_error.h"

#include <algorithm>
#include <utility>

#include "support/utf8.h"

namespace tarn::syntax {
namespace {

std::string quoted_char(char32_t c) {
  std::string out = "'";
  append_utf8(out, c);
  out += '\'';
  return out;
}

// Both kinds of pattern share one text form; a pattern holds either a token or a character.
std::string pattern_display(const Pattern& pattern) {
  switch (pattern.kind) {
    case Pattern::Kind::Token: return "'" + token_display(pattern.token) + "'";
    case Pattern::Kind::Char: return quoted_char(pattern.ch);
    case Pattern::Kind::Label: return std::string(pattern.text);
    case Pattern::Kind::Identifier: return "'" + std::string(pattern.text) + "'";
    case Pattern::Kind::Any: return "any";
    case Pattern::Kind::SomethingElse: return "something else";
    case Pattern::Kind::EndOfInput: return "end of input";
  }
  return "end of input";
}

std::string found_display(const Found& found) {
  switch (found.kind) {
    case Found::Kind::Token: return found_token_display(found.token);
    case Found::Kind::Char: return quoted_char(found.ch);
    case Found::Kind::EndOfInput: break;
  }
  return "end of input";
}

}  // namespace

std::string parse_error_reason_display(const ParseError& error) {
  // A custom message replaces the found/expected text entirely.
  if (error.custom) return std::string(*error.custom);
  std::string out = "found " + found_display(error.found) + " expected ";
  const auto& expected = error.expected;
  if (expected.empty()) {
    out += "something else";
  } else if (expected.size() == 1) {
    out += pattern_display(expected.front());
  } else {
    for (size_t i = 0; i + 1 < expected.size(); ++i) {
      out += pattern_display(expected[i]);
      out += ", ";
    }
    out += "or ";
    out += pattern_display(expected.back());
  }
  return out;
}

std::string parse_error_display(const ParseError& error) {
  std::string out = parse_error_reason_display(error);
  for (const Context& context : error.contexts) {
    out += " in ";
    out += context.label;
    out += " at ";
    // Context spans print as raw byte offsets, not line positions.
    out += std::to_string(context.span.start);
    out += "..";
    out += std::to_string(context.span.end);
  }
  return out;
}

}  // namespace tarn::syntax
