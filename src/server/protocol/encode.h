// The protocol's JSON forms of the analysis's records, and the replies the handlers share.
// Members come in the protocol's order; texts that are not valid UTF-8 have
// their bad bytes replaced, so that writing the JSON never fails.
#pragma once

#include <string>
#include <vector>

#include "server/analysis/analyzer.h"
#include "server/analysis/positions.h"
#include "server/protocol/codes.h"
#include "server/protocol/json.h"

namespace tarn::server {

// The protocol's numbers for the analysis's kinds.
int symbol_kind_number(SymbolKind kind);
int severity_number(Severity severity);

Json range_json(const Range& range);
Json location_json(const Location& location);
Json diagnostic_json(const Diagnostic& diagnostic);
Json symbol_information_json(const SymbolDefinition& symbol);
Json signature_information_json(const FunctionSignature& signature);
// The flat `data` list of semantic tokens.
Json semantic_tokens_data_json(const std::vector<SemanticToken>& tokens);
// A CallHierarchyItem built from a definition.
Json call_hierarchy_item_json(const SymbolDefinition& definition);
// A CompletionItem with a label and a kind (completion_kind).
Json completion_item_json(std::string label, int kind);

// A list reply: null when the list is empty.
Json list_or_null(Json list);

}  // namespace tarn::server
