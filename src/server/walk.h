// The tree walk of one analysed document: definitions, references by scope, function ranges,
// signatures, call sites, the call graph, parameter semantic tokens, and the walker's errors
// and warnings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/analyzer.h"
#include "syntax/expr.h"
#include "syntax/parsed_file.h"

namespace tarn::server {

// Walks every top-level statement of `tree` (whose root is a Block) into `state`, whose
// position index must already hold the text's token boundaries. The semantic tokens it adds
// are absolute; the caller encodes them. Iterative, so any depth of nesting is walked.
void walk_program(DocumentState& state, std::string_view uri, const syntax::ExprTree& tree,
                  syntax::Syntax syntax);

// Appends `range` to the references of (name, scope); a name starting with "." is kept under
// the empty scope whatever scope is given.
void record_reference(DocumentState& state, std::string_view name, std::string_view scope,
                      const Range& range);

// Sorts absolute tokens by position (tokens at one position keep their order) and rewrites
// them into the protocol's relative encoding: each token's line and character become deltas
// from the token before it (the character only on the same line).
void encode_semantic_tokens(std::vector<SemanticToken>& tokens);

// A Diagnostic with severity Warning and no other field.
Diagnostic warning_diagnostic(const Range& range, std::string message);

}  // namespace tarn::server
