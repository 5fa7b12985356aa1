// The tree walk of one analysed document: definitions, references by scope, function ranges,
// signatures, call sites, the call graph, parameter semantic tokens, and the walker's errors
// and warnings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "format/format.h"
#include "server/analyzer.h"
#include "syntax/expr.h"

namespace tarn::server {

// Walks every top-level statement of `tree` (whose root is a Block) and fills the tables of
// `state`, replacing them, from the text's token index. The semantic tokens it adds are
// absolute; the caller encodes them. Iterative, so any depth of nesting is walked.
void walk_program(DocumentState& state, const PositionIndex& index, const syntax::ExprTree& tree,
                  format::SourceKind kind);

// Sorts absolute tokens by position (tokens at one position keep their order) and rewrites
// them into the protocol's relative encoding: each token's line and character become deltas
// from the token before it (the character only on the same line).
void encode_semantic_tokens(std::vector<SemanticToken>& tokens);

// A Diagnostic with severity Warning and no other field.
Diagnostic warning_diagnostic(const Range& range, std::string message);

}  // namespace tarn::server
