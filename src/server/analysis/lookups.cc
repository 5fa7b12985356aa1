#include "server/analysis/lookups.h"

namespace tarn::server {

namespace {

bool range_holds(const Range& range, uint32_t line, uint32_t character) {
  const Position& s = range.start;
  const Position& e = range.end;
  // A function on one line holds only what lies between its ends, so that the name it is
  // assigned to, written before it on that line, stays outside.
  if (s.line == e.line) {
    return line == s.line && s.character <= character && character <= e.character;
  }
  return (s.line < line && line < e.line) || (line == e.line && character <= e.character) ||
         (line == s.line && character >= s.character);
}

CompletionCandidate candidate_of(const SymbolDefinition& definition) {
  return CompletionCandidate{definition.name, definition.kind};
}

}  // namespace

std::optional<std::string> word_at_position(const Analyzer& analyzer, std::string_view uri,
                                            uint32_t line, uint32_t character) {
  const DocumentState* state = documents_get(analyzer.documents, uri);
  if (state == nullptr) return std::nullopt;
  return word_at(state->source_text(), state->positions, Position{line, character});
}

std::optional<std::string> scope_at_position(const Analyzer& analyzer, std::string_view uri,
                                             uint32_t line, uint32_t character) {
  const DocumentState* state = documents_get(analyzer.documents, uri);
  if (state == nullptr) return std::nullopt;
  for (const auto& [name, range] : state->function_ranges) {
    if (range_holds(range, line, character)) return name;
  }
  return std::nullopt;
}

std::string reference_scope_at_position(const DocumentState& state, std::string_view word,
                                        uint32_t line, uint32_t character) {
  if (starts_with_dot(word)) return {};
  for (const auto& [name, range] : state.function_ranges) {
    if (range_holds(range, line, character)) return name;
  }
  for (const auto& [name, range] : state.lambda_ranges) {
    if (!range_holds(range, line, character)) continue;
    const auto signature = state.signatures.find(name);
    if (signature == state.signatures.end()) continue;
    for (const ParamInfo& param : signature->second.parameters) {
      if (param.label == word) return name;
    }
  }
  return {};
}

const std::vector<Range>* references_get(const ReferenceMap& references, std::string_view name,
                                         std::string_view scope) {
  const auto found = references.find(ReferenceKeyView{name, scope});
  return found == references.end() ? nullptr : &found->second;
}

std::vector<Location> find_references(const Analyzer& analyzer, std::string_view uri,
                                      uint32_t line, uint32_t character) {
  std::vector<Location> locations;
  const std::optional<std::string> word = word_at_position(analyzer, uri, line, character);
  if (!word) return locations;
  if (starts_with_dot(*word)) {
    for (const auto& [document_uri, state] : analyzer.documents) {
      if (const std::vector<Range>* ranges = references_get(state.references, *word, "")) {
        for (const Range& range : *ranges) locations.push_back(Location{document_uri, range});
      }
    }
    return locations;
  }
  const DocumentState* state = documents_get(analyzer.documents, uri);
  if (state == nullptr) return locations;
  const std::string scope = reference_scope_at_position(*state, *word, line, character);
  if (const std::vector<Range>* ranges = references_get(state->references, *word, scope)) {
    for (const Range& range : *ranges) locations.push_back(Location{std::string(uri), range});
  }
  return locations;
}

std::vector<SymbolDefinition> find_definitions(const Analyzer& analyzer, std::string_view name,
                                               std::optional<std::string_view> scope) {
  const bool filtered = scope.has_value() && !scope->empty();
  std::vector<SymbolDefinition> definitions;
  for (const auto& [uri, state] : analyzer.documents) {
    const auto found = state.definitions.find(name);
    if (found == state.definitions.end()) continue;
    const SymbolDefinition& definition = found->second;
    if (filtered && definition.container_name != *scope) continue;
    definitions.push_back(definition);
  }
  return definitions;
}

const SymbolDefinition* find_call_hierarchy_item(const DefinitionMap& definitions,
                                                 std::string_view name) {
  const auto found = definitions.find(name);
  return found == definitions.end() ? nullptr : &found->second;
}

std::optional<Range> call_edge_range_next(std::span<const CallEdge> edges, std::string_view name,
                                          size_t& cursor) {
  while (cursor < edges.size()) {
    const CallEdge& edge = edges[cursor++];
    if (edge.callee == name) return edge.range;
  }
  return std::nullopt;
}

DocumentsCursor documents_cursor(const Analyzer& analyzer) {
  return DocumentsCursor{analyzer.documents.begin()};
}

const FunctionSignature* find_signature(const Analyzer& analyzer, std::string_view name,
                                        DocumentsCursor& cursor) {
  while (cursor.at != analyzer.documents.end()) {
    const DocumentState& state = (cursor.at++)->second;
    const auto found = state.signatures.find(name);
    if (found != state.signatures.end()) return &found->second;
  }
  return nullptr;
}

std::vector<SymbolDefinition> filter_workspace_symbols(const Analyzer& analyzer,
                                                       std::string_view query) {
  std::vector<SymbolDefinition> symbols;
  for (const auto& [uri, state] : analyzer.documents) {
    for (const auto& [name, definition] : state.definitions) {
      if (name.find(query) != std::string::npos) symbols.push_back(definition);
    }
  }
  return symbols;
}

std::optional<CompletionCandidate> builtin_candidates_next(std::span<const std::string> names,
                                                           std::string_view prefix,
                                                           size_t& cursor) {
  while (cursor < names.size()) {
    const std::string& name = names[cursor++];
    if (name.starts_with(prefix)) return CompletionCandidate{name, SymbolKind::Function};
  }
  return std::nullopt;
}

DefinitionsCursor definitions_cursor(const DefinitionMap& definitions) {
  return DefinitionsCursor{definitions.begin(), definitions.end()};
}

std::optional<CompletionCandidate> current_document_candidates_next(DefinitionsCursor& cursor,
                                                                    std::string_view prefix) {
  const bool any_scope = starts_with_dot(prefix);
  while (cursor.at != cursor.end) {
    const SymbolDefinition& definition = (cursor.at++)->second;
    if (!definition.name.starts_with(prefix)) continue;
    if (any_scope || !definition.container_name) return candidate_of(definition);
  }
  return std::nullopt;
}

std::optional<CompletionCandidate> scope_candidates_next(DefinitionsCursor& cursor,
                                                         std::string_view prefix,
                                                         std::optional<std::string_view> scope) {
  while (cursor.at != cursor.end) {
    const SymbolDefinition& definition = (cursor.at++)->second;
    if (definition.container_name.has_value() != scope.has_value()) continue;
    if (scope && *definition.container_name != *scope) continue;
    if (definition.name.starts_with(prefix)) return candidate_of(definition);
  }
  return std::nullopt;
}

OtherDocumentsCursor other_documents_cursor(const Analyzer& analyzer) {
  return OtherDocumentsCursor{documents_cursor(analyzer), std::nullopt};
}

std::optional<CompletionCandidate> other_documents_candidates_next(const Analyzer& analyzer,
                                                                   std::string_view current_uri,
                                                                   std::string_view prefix,
                                                                   OtherDocumentsCursor& cursor) {
  while (cursor.document.at != analyzer.documents.end()) {
    const auto& [uri, state] = *cursor.document.at;
    if (uri != current_uri) {
      if (!cursor.definitions) cursor.definitions = definitions_cursor(state.definitions);
      DefinitionsCursor& definitions = *cursor.definitions;
      while (definitions.at != definitions.end) {
        const SymbolDefinition& definition = (definitions.at++)->second;
        if (definition.name.starts_with(prefix)) return candidate_of(definition);
      }
    }
    ++cursor.document.at;
    cursor.definitions.reset();
  }
  return std::nullopt;
}

std::vector<CompletionCandidate> collect_symbol_completions(
    const Analyzer& analyzer, std::string_view uri, std::string_view word,
    std::optional<std::string_view> scope) {
  std::vector<CompletionCandidate> candidates;
  if (word.size() < 2) return candidates;

  if (const DocumentState* state = documents_get(analyzer.documents, uri)) {
    DefinitionsCursor own = definitions_cursor(state->definitions);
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

  OtherDocumentsCursor others = other_documents_cursor(analyzer);
  while (std::optional<CompletionCandidate> c =
             other_documents_candidates_next(analyzer, uri, word, others)) {
    candidates.push_back(std::move(*c));
  }

  if (const DocumentState* system = documents_get(analyzer.documents, kSystemUri)) {
    std::vector<std::string> names;
    names.reserve(system->signatures.size());
    for (const auto& [name, signature] : system->signatures) names.push_back(name);
    size_t cursor = 0;
    while (std::optional<CompletionCandidate> c = builtin_candidates_next(names, word, cursor)) {
      candidates.push_back(std::move(*c));
    }
  }
  return candidates;
}

}  // namespace tarn::server
