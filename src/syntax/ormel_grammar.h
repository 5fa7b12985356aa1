// The grammar of the brace syntax (.orm files).
#pragma once

#include <cstddef>
#include <span>

#include "syntax/parser_kit.h"
#include "syntax/token.h"

namespace tarn::syntax {

// Holds nothing: the rules live in ormel_grammar.cc and all per-parse state in ParseState.
// Build one per parse, as callers do for every grammar.
struct OrmelGrammar {};

// Parses a comment-free token list; `source_len` is the byte length of the lexed text.
ParseOutput parse_program(const OrmelGrammar& grammar, const TokenList& tokens,
                          size_t source_len, ParseOptions options = {});

}  // namespace tarn::syntax
