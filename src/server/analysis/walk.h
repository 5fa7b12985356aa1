// The tree walk of one analysed document: definitions, references by scope, function ranges,
// signatures, call sites, the call graph, parameter semantic tokens, and the walker's errors
// and warnings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/analysis/document.h"
#include "syntax/expr.h"
#include "syntax/syntax.h"

namespace tarn::server {

// Walks every top-level statement of `tree` (whose root is a Block) and fills the tables of
// `state`, replacing them: places are spans between the text's token `boundaries`, and the
// ranges of diagnostics and semantic tokens are what state.positions (already stored) makes of
// them. The semantic tokens it adds are absolute; the caller encodes them. Iterative, so any
// depth of nesting is walked.
void walk_program(DocumentState& state, const TokenBoundaries& boundaries,
                  const syntax::ExprTree& tree, syntax::Syntax syntax);

// Sorts absolute tokens by position (tokens at one position keep their order) and rewrites
// them into the protocol's relative encoding: each token's line and character become deltas
// from the token before it (the character only on the same line).
void encode_semantic_tokens(std::vector<SemanticToken>& tokens);

}  // namespace tarn::server
