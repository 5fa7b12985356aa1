// The grammar of the bracket syntax (.bri files).
#pragma once

#include <cstddef>
#include <span>

#include "syntax/parser_kit.h"
#include "syntax/token.h"

namespace tarn::syntax {

// Holds nothing: the rules live in brisel_grammar.cc and all per-parse state in ParseState.
// Build one per parse, as callers do for every grammar.
struct BriselGrammar {};

// Parses a comment-free token list; `source_len` is the byte length of the lexed text.
ParseOutput parse_program(const BriselGrammar& grammar, const TokenList& tokens,
                          size_t source_len, ParseOptions options = {});

}  // namespace tarn::syntax
