/*
 * Answers editor queries across all analysed documents: the word and enclosing function at a
 * position, references, definitions, call hierarchy items, signatures, workspace symbols and
 * completion. Positions become DocumentText places and are compared with function spans, and names
 * are passed as NameKeys to the per-document lookups. Searches over many documents walk
 * analyzer.documents in its iteration order. Several are written as resumable cursors whose next
 * function advances a stored position and returns one result, so callers drain them in a loop.
 * Names starting with "." belong to no scope and are searched in every document.
 */
#include "server/analysis/lookups.h"

namespace tarn::server {

namespace {

// Whether a function's span holds the position at `place` (DocumentText::place). A function on
// one line holds only what lies between its ends, so that the name it is assigned to, written
// before it on that line, stays outside; a longer one holds the rest of its first line, every
// line between and its last line up to its end. Both come to the places between the span's
// ends, as a position past the end of a line lies after every character of that line.
bool span_holds(TextSpan span, uint64_t place) {
  // Both ends are inclusive, so a position exactly at either end counts as inside.
  return DocumentText::place_of(span.start) <= place && place <= DocumentText::place_of(span.end);
}

CompletionCandidate candidate_of(const DocumentState& state, const Definition& definition) {
  return CompletionCandidate{std::string(state.names[definition.name]), definition.kind};
}

// The function whose span holds the place, if any.
std::optional<NameId> function_at(const DocumentState& state, uint64_t place) {
  // The first entry of function_ranges that holds the place wins, so with nested spans the result
  // follows the table's name order, not nesting depth.
  for (const NamedSpan& function : state.function_ranges) {
    if (span_holds(function.span, place)) return function.name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> word_at_position(const Analyzer& analyzer, std::string_view uri,
                                            uint32_t line, uint32_t character) {
  const DocumentState* state = documents_get(analyzer.documents, uri);
  if (state == nullptr) return std::nullopt;
  return word_at(state->positions, LinePosition{line, character});
}

std::optional<std::string> scope_at_position(const Analyzer& analyzer, std::string_view uri,
                                             uint32_t line, uint32_t character) {
  const DocumentState* state = documents_get(analyzer.documents, uri);
  if (state == nullptr) return std::nullopt;
  const std::optional<NameId> function =
      function_at(*state, state->positions.place(LinePosition{line, character}));
  if (!function) return std::nullopt;
  return std::string(state->names[*function]);
}

std::string reference_scope_at_position(const DocumentState& state, std::string_view word,
                                        uint32_t line, uint32_t character) {
  // Dot names are kept under the empty scope, so the position is not consulted.
  if (starts_with_dot(word)) return {};
  const uint64_t place = state.positions.place(LinePosition{line, character});
  if (const std::optional<NameId> function = function_at(state, place)) {
    return std::string(state.names[*function]);
  }
  // A lambda outside any function scopes a word only when the word is one of its parameters; any
  // other word in it falls back to the empty top-level scope. The lambda's signature is found by
  // its name, and a lambda without one is skipped.
  for (const NamedSpan& lambda : state.lambda_ranges) {
    if (!span_holds(lambda.span, place)) continue;
    const Signature* signature = find_signature(state, state.names[lambda.name]);
    if (signature == nullptr) continue;
    for (uint32_t i = 0; i < signature->parameter_count; ++i) {
      const NameId parameter = state.signature_parameters[signature->first_parameter + i];
      if (state.names[parameter] == word) return std::string(state.names[lambda.name]);
    }
  }
  return {};
}

std::span<const TextSpan> document_references(const DocumentState& state, std::string_view word,
                                              uint32_t line, uint32_t character) {
  // An empty scope string selects the top-level groups.
  const std::string scope = reference_scope_at_position(state, word, line, character);
  return references_get(state, word, scope);
}

std::vector<Location> find_references(const Analyzer& analyzer, std::string_view uri,
                                      std::string_view word, uint32_t line, uint32_t character) {
  std::vector<Location> locations;
  // Dot names are searched under the empty scope in every document, each hit located in its own
  // document; the position plays no part.
  if (starts_with_dot(word)) {
    const NameKey name(word);
    const NameKey top_level("");
    for (const auto& [document_uri, state] : analyzer.documents) {
      for (const TextSpan span : references_get(state, name, top_level)) {
        locations.push_back(Location{document_uri, state.positions.range(span)});
      }
    }
    return locations;
  }
  const DocumentState* state = documents_get(analyzer.documents, uri);
  if (state == nullptr) return locations;
  for (const TextSpan span : document_references(*state, word, line, character)) {
    locations.push_back(Location{std::string(uri), state->positions.range(span)});
  }
  return locations;
}

std::vector<Location> find_references(const Analyzer& analyzer, std::string_view uri,
                                      uint32_t line, uint32_t character) {
  // When no word lies under the cursor there is nothing to search.
  const std::optional<std::string> word = word_at_position(analyzer, uri, line, character);
  if (!word) return {};
  return find_references(analyzer, uri, *word, line, character);
}

std::vector<SymbolDefinition> find_definitions(const Analyzer& analyzer, std::string_view name,
                                               std::optional<std::string_view> scope) {
  // An absent or empty scope means no filter; with a filter, top-level definitions are dropped and
  // only those made in a function of that name are kept. Each document contributes at most one
  // result, since definitions hold one row per name.
  const bool filtered = scope.has_value() && !scope->empty();
  const NameKey key(name);
  std::vector<SymbolDefinition> definitions;
  for (const auto& [uri, state] : analyzer.documents) {
    const Definition* definition = find_definition(state, key);
    if (definition == nullptr) continue;
    if (filtered && (definition->container == kNoName ||
                     state.names[definition->container] != *scope)) {
      continue;
    }
    definitions.push_back(symbol_definition(uri, state, *definition));
  }
  return definitions;
}

std::optional<SymbolDefinition> find_call_hierarchy_item(std::string_view uri,
                                                         const DocumentState& state,
                                                         std::string_view name) {
  const Definition* definition = find_definition(state, name);
  if (definition == nullptr) return std::nullopt;
  return symbol_definition(uri, state, *definition);
}

std::optional<TextSpan> call_edge_span_next(std::span<const CallEdge> edges, NameId callee,
                                            size_t& cursor) {
  // The cursor moves past every edge examined, so repeated calls return the spans of successive
  // edges to `callee` and then nothing; a caller starts the walk with cursor 0.
  while (cursor < edges.size()) {
    const CallEdge& edge = edges[cursor++];
    if (edge.callee == callee) return edge.span;
  }
  return std::nullopt;
}

DocumentsCursor documents_cursor(const Analyzer& analyzer) {
  return DocumentsCursor{analyzer.documents.begin()};
}

std::optional<FunctionSignature> find_signature(const Analyzer& analyzer, std::string_view name,
                                                DocumentsCursor& cursor) {
  const NameKey key(name);
  // The cursor moves past each document it examines, including the one that matched, so a later
  // call resumes at the next document and can yield another signature of the same name.
  while (cursor.at != analyzer.documents.end()) {
    const DocumentState& state = (cursor.at++)->second;
    if (const Signature* signature = find_signature(state, key)) {
      return function_signature(state, *signature);
    }
  }
  return std::nullopt;
}

std::vector<SymbolDefinition> filter_workspace_symbols(const Analyzer& analyzer,
                                                       std::string_view query) {
  std::vector<SymbolDefinition> symbols;
  for (const auto& [uri, state] : analyzer.documents) {
    for (const Definition& definition : state.definitions) {
      // A substring match: an empty query keeps every definition of every document.
      if (state.names[definition.name].find(query) != std::string_view::npos) {
        symbols.push_back(symbol_definition(uri, state, definition));
      }
    }
  }
  return symbols;
}

namespace {

// The completion cursors: each walk yields its next candidate, or nothing when it is over.

// The next built-in name, from the cursor on, that starts with `prefix` (a Function).
std::optional<CompletionCandidate> builtin_candidates_next(std::span<const std::string> names,
                                                           std::string_view prefix,
                                                           size_t& cursor) {
  // The cursor moves past the returned name, so the next call continues after it.
  while (cursor < names.size()) {
    const std::string& name = names[cursor++];
    if (name.starts_with(prefix)) return CompletionCandidate{name, SymbolKind::Function};
  }
  return std::nullopt;
}

// A place in the walk over one document's definitions.
struct DefinitionsCursor {
  const DocumentState* state = nullptr;
  size_t at = 0;
};

DefinitionsCursor definitions_cursor(const DocumentState& state) {
  return DefinitionsCursor{&state, 0};
}

// The next top-level definition starting with `prefix`; any definition when the prefix itself
// starts with ".".
std::optional<CompletionCandidate> current_document_candidates_next(DefinitionsCursor& cursor,
                                                                    std::string_view prefix) {
  const bool any_scope = starts_with_dot(prefix);
  const DocumentState& state = *cursor.state;
  while (cursor.at < state.definitions.size()) {
    const Definition& definition = state.definitions[cursor.at++];
    if (!state.names[definition.name].starts_with(prefix)) continue;
    // Only definitions without a container are offered, unless the prefix starts with "."; then
    // the scope is ignored.
    if (any_scope || definition.container == kNoName) return candidate_of(state, definition);
  }
  return std::nullopt;
}

// The next definition starting with `prefix` made in the function `scope` (at top level when
// the scope is absent).
std::optional<CompletionCandidate> scope_candidates_next(DefinitionsCursor& cursor,
                                                         std::string_view prefix,
                                                         std::optional<std::string_view> scope) {
  const DocumentState& state = *cursor.state;
  while (cursor.at < state.definitions.size()) {
    const Definition& definition = state.definitions[cursor.at++];
    const bool contained = definition.container != kNoName;
    // A definition must be contained exactly when a scope is given: with no scope only top-level
    // ones pass, with a scope only those whose container has that name.
    if (contained != scope.has_value()) continue;
    if (scope && state.names[definition.container] != *scope) continue;
    if (state.names[definition.name].starts_with(prefix)) return candidate_of(state, definition);
  }
  return std::nullopt;
}

// A place in the walk over the definitions of every document but one.
struct OtherDocumentsCursor {
  DocumentsCursor document;
  std::optional<DefinitionsCursor> definitions;  // within `document`, once entered
};

OtherDocumentsCursor other_documents_cursor(const Analyzer& analyzer) {
  return OtherDocumentsCursor{documents_cursor(analyzer), std::nullopt};
}

// The next definition starting with `prefix` in a document other than `current_uri`.
std::optional<CompletionCandidate> other_documents_candidates_next(const Analyzer& analyzer,
                                                                   std::string_view current_uri,
                                                                   std::string_view prefix,
                                                                   OtherDocumentsCursor& cursor) {
  while (cursor.document.at != analyzer.documents.end()) {
    const auto& [uri, state] = *cursor.document.at;
    // The current document is skipped entirely; its candidates come from the scoped walks.
    if (uri != current_uri) {
      // The definitions cursor is created on first entry to a document and kept across calls, so a
      // later call resumes inside that document.
      if (!cursor.definitions) cursor.definitions = definitions_cursor(state);
      DefinitionsCursor& definitions = *cursor.definitions;
      while (definitions.at < state.definitions.size()) {
        const Definition& definition = state.definitions[definitions.at++];
        if (state.names[definition.name].starts_with(prefix)) {
          return candidate_of(state, definition);
        }
      }
    }
    // A finished or skipped document is left behind and its definitions cursor dropped, so the
    // next document starts at its first definition.
    ++cursor.document.at;
    cursor.definitions.reset();
  }
  return std::nullopt;
}

}  // namespace

std::vector<CompletionCandidate> collect_symbol_completions(
    const Analyzer& analyzer, std::string_view uri, std::string_view word,
    std::optional<std::string_view> scope) {
  std::vector<CompletionCandidate> candidates;
  // Words shorter than two characters offer nothing.
  if (word.size() < 2) return candidates;

  if (const DocumentState* state = documents_get(analyzer.documents, uri)) {
    DefinitionsCursor own = definitions_cursor(*state);
    // A dot word or an absent scope takes the top-level walk; otherwise only definitions made in
    // the given function are offered.
    if (starts_with_dot(word) || !scope) {
      while (std::optional<CompletionCandidate> c = current_document_candidates_next(own, word)) {
        candidates.push_back(std::move(*c));
      }
    } else {
      while (std::optional<CompletionCandidate> c = scope_candidates_next(own, word, scope)) {
        candidates.push_back(std::move(*c));
      }
    }
  }

  // Other documents contribute every matching definition whatever its scope; candidates from the
  // different walks are appended without merging repeats.
  OtherDocumentsCursor others = other_documents_cursor(analyzer);
  while (std::optional<CompletionCandidate> c =
             other_documents_candidates_next(analyzer, uri, word, others)) {
    candidates.push_back(std::move(*c));
  }

  // Built-in names come from the signatures of the system document when it is loaded, and they are
  // offered as functions after the document candidates.
  if (const DocumentState* system = documents_get(analyzer.documents, kSystemUri)) {
    std::vector<std::string> names;
    names.reserve(system->signatures.size());
    for (const Signature& signature : system->signatures) {
      names.emplace_back(system->names[signature.name]);
    }
    size_t cursor = 0;
    while (std::optional<CompletionCandidate> c = builtin_candidates_next(names, word, cursor)) {
      candidates.push_back(std::move(*c));
    }
  }
  return candidates;
}

}  // namespace tarn::server
