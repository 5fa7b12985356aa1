// Parsing one token list into a program: the entry point of both grammars.
//
//   TokenList tokens = ...;            // from lex_source_without_comments (or lex_source,
//   remove_comments(tokens);           // then remove_comments, both in lexer.h)
//   ParseOutput out = parse_program(OrmelGrammar{}, tokens, source.size());  // or BriselGrammar{}
//   if (out.program) { const ExprTree& tree = *out.program; ... tree.root() ... }
//   for (const ParseError& e : out.errors) ...   // validation errors, then the syntax error
//
// Each grammar header declares its own `parse_program` overload on the kit's `parse_tokens`.
#pragma once

#include "syntax/brisel_grammar.h"
#include "syntax/expr.h"
#include "syntax/lexer.h"
#include "syntax/ormel_grammar.h"
#include "syntax/parser_kit.h"
#include "syntax/token.h"

