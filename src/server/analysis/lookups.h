// Read-only queries over the Analyzer's tables, shared by the request handlers.
//
// Every query runs while the caller holds the Analyzer's read lock; results are copies, except
// where a cursor walks a map in place (then the caller keeps the lock while it uses it).
// Queries that walk all documents go through the documents map in its own (unspecified) order,
// the built-in document "file:///system" included, which holds only signatures.
//
// Queries that yield many results one at a time take a cursor and return the next result, or
// nothing when the walk is over:
//
//   DocumentsCursor cursor = documents_cursor(analyzer);
//   while (std::optional<FunctionSignature> s = find_signature(analyzer, "count", cursor)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/analysis/analyzer.h"

namespace tarn::server {

// A name offered by completion: `kind` is Function for the built-in functions, else the kind
// stored with the definition.
struct CompletionCandidate {
  std::string label;
  SymbolKind kind = SymbolKind::Variable;
  friend bool operator==(const CompletionCandidate&, const CompletionCandidate&) = default;
};

// The word at the position in the document `uri` (see word_at); nothing when the document is
// unknown.
std::optional<std::string> word_at_position(const Analyzer& analyzer, std::string_view uri,
                                            uint32_t line, uint32_t character);

// The name of a function whose range holds the position (any one of them when several do);
// nothing when there is none or the document is unknown. A range on one line holds the
// positions from its start to its end; a longer one holds the rest of its first line, every
// line between and its last line up to its end.
std::optional<std::string> scope_at_position(const Analyzer& analyzer, std::string_view uri,
                                             uint32_t line, uint32_t character);

// The scope under which the references of `word` at the position are recorded: the function
// holding the position; else, when `word` is a parameter of a literal outside any function
// that holds the position, that literal's name; else "" (top level, and every name starting
// with "."). Only references, highlights and renames look inside such literals.
std::string reference_scope_at_position(const DocumentState& state, std::string_view word,
                                        uint32_t line, uint32_t character);

// The occurrences of `word`, the word at the position, recorded in this document under the
// scope of the position (see reference_scope_at_position), in the order they were recorded.
std::span<const TextSpan> document_references(const DocumentState& state, std::string_view word,
                                              uint32_t line, uint32_t character);

// Every occurrence of `word`, the word at the position in the document `uri`: for a name
// starting with "." those of every document; otherwise document_references in this document.
std::vector<Location> find_references(const Analyzer& analyzer, std::string_view uri,
                                      std::string_view word, uint32_t line, uint32_t character);
// The same for the word found at the position (nothing when there is none).
std::vector<Location> find_references(const Analyzer& analyzer, std::string_view uri,
                                      uint32_t line, uint32_t character);

// The definition of `name` in every document that has one. With a scope that is present and
// not empty, only the definitions made inside that function.
std::vector<SymbolDefinition> find_definitions(const Analyzer& analyzer, std::string_view name,
                                               std::optional<std::string_view> scope);

// The definition of `name` in the document `uri`, as the call hierarchy shows it.
std::optional<SymbolDefinition> find_call_hierarchy_item(std::string_view uri,
                                                         const DocumentState& state,
                                                         std::string_view name);

// The place of the next edge at or after `cursor` that calls `callee`; the cursor moves past it.
std::optional<TextSpan> call_edge_span_next(std::span<const CallEdge> edges, NameId callee,
                                            size_t& cursor);

// A place in the walk over all documents.
struct DocumentsCursor {
  DocumentMap::const_iterator at;
};
DocumentsCursor documents_cursor(const Analyzer& analyzer);

// The signature of `name` in the next document, from the cursor on, that has one; nothing when
// no document further on has one.
std::optional<FunctionSignature> find_signature(const Analyzer& analyzer, std::string_view name,
                                                DocumentsCursor& cursor);

// Every definition of every document whose name contains `query` (bytes, case-sensitive; the
// empty query matches all).
std::vector<SymbolDefinition> filter_workspace_symbols(const Analyzer& analyzer,
                                                       std::string_view query);

// Own definitions, then other documents' definitions, then built-ins, each starting with `word`
// (nothing at all for a word shorter than two bytes).
std::vector<CompletionCandidate> collect_symbol_completions(const Analyzer& analyzer,
                                                            std::string_view uri,
                                                            std::string_view word,
                                                            std::optional<std::string_view> scope);

}  // namespace tarn::server
