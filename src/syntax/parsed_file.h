// The owning way into the syntax library: one text, lexed and parsed in the syntax asked for.
//
//   ParsedFile file = parse_file(Syntax::Ormel, std::move(text));
//   for (const ParseError& e : file.lex_errors()) ...     // then file.parse_errors()
//   if (const ExprTree* tree = file.tree()) { ... tree->root() ... }
//
// A ParsedFile owns its text, its tokens and its tree, and is immutable: copies share one
// state, and the text never moves, so every view read from a ParsedFile (token texts, names,
// the tree itself) stays valid while any copy of it lives, however the copies are moved,
// stored in containers or handed between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/expr.h"
#include "syntax/line_index.h"
#include "syntax/parse_error.h"
#include "syntax/syntax.h"
#include "syntax/token.h"

namespace tarn::syntax {

class ParsedFile {
 public:
  ParsedFile();

  Syntax syntax() const;
  std::string_view text() const;
  // The text, for keeping once the file is gone (it is never copied).
  std::shared_ptr<const std::string> shared_text() const;

  // Whether the lexer reached the end of the text (then there is a token list).
  bool lexed() const;
  // The tokens the grammar read: every token but the comments, in source order. Empty when
  // the text did not lex.
  const TokenList& tokens() const;
  // The comment tokens, in source order.
  const TokenList& comments() const;
  // The spans of every token, comments included, in source order: the two lists above merged.
  std::vector<Span> all_token_spans() const;

  // The program (a Block of the top-level statements); null when the text did not lex or
  // did not parse. A tree may come with validation errors in parse_errors().
  const ExprTree* tree() const;

  // The lexer's errors in source order.
  std::span<const ParseError> lex_errors() const;
  // The grammar's: the surviving validation errors, then the syntax error when there is no
  // tree. Empty when the text did not lex.
  std::span<const ParseError> parse_errors() const;
  bool has_errors() const { return !lex_errors().empty() || !parse_errors().empty(); }

  // Lines and columns of the text (built on the first call).
  const LineIndex& lines() const;
  // The same, for keeping with shared_text() once the file is gone.
  std::shared_ptr<const LineIndex> shared_lines() const;

 private:
  struct State;
  friend ParsedFile parse_file(Syntax syntax, std::string text);
  std::shared_ptr<const State> state_;
};

// Lexes `text` (keeping the comments aside), then parses the other tokens with the grammar of
// `syntax`. Never fails: what went wrong is in the errors.
ParsedFile parse_file(Syntax syntax, std::string text);

}  // namespace tarn::syntax
