// Parsing one comment-free token list into a program, with either grammar. Most callers want
// parse_file (parsed_file.h), which lexes and parses one owned text; this is the step alone,
// for tests and benchmarks.
//
//   LexResult lexed = lex_source_without_comments(lexer, source);   // lexer.h
//   ParseOutput out = parse_program(OrmelGrammar{}, *lexed.tokens, source.size());
//   if (out.program) { const ExprTree& tree = *out.program; ... tree.root() ... }
//   for (const ParseError& e : out.errors) ...   // validation errors, then the syntax error
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "syntax/expr.h"
#include "syntax/parse_error.h"
#include "syntax/token.h"

namespace tarn::syntax {

// The grammars hold nothing: all per-parse state lives in the parse. Build one per parse.
struct OrmelGrammar {};   // the brace syntax (.orm files)
struct BriselGrammar {};  // the bracket syntax (.bri files)

struct ParseOptions {
  // Memoise the recursive rules by start index. Off gives the same trees and errors, in time
  // that can grow exponentially with nesting; it exists to check exactly that.
  bool memoize = true;
  // Skip the quick run without error bookkeeping and parse with full error bookkeeping from
  // the start. The results are the same either way.
  bool exact_only = false;
};

// The program (its root a Block) when the whole input parsed, and the surviving validation
// errors followed, when the program is absent, by the syntax error.
struct ParseOutput {
  std::optional<ExprTree> program;
  std::vector<ParseError> errors;
};

// `tokens` must hold no comments; `source_len` is the byte length of the lexed text.
ParseOutput parse_program(const OrmelGrammar& grammar, const TokenList& tokens,
                          size_t source_len, ParseOptions options = {});
ParseOutput parse_program(const BriselGrammar& grammar, const TokenList& tokens,
                          size_t source_len, ParseOptions options = {});

}  // namespace tarn::syntax
