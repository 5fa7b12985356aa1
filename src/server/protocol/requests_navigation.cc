// Where a name is defined and used: definition, references, highlights and rename.
#include "server/analysis/lookups.h"
#include "server/protocol/encode.h"
#include "server/protocol/params.h"
#include "server/protocol/requests_handlers.h"

namespace tarn::server {

Json handle_definition(ServerContext& context, const Json& params) {
  const std::optional<TextPosition> at = text_position_param(params);
  if (!at) return nullptr;
  AnalyzerReader reader = read_analyzer(context);
  const Analyzer& analyzer = reader.analyzer;
  const auto [line, character] = at->position;
  const std::optional<std::string> word =
      word_at_position(analyzer, at->document.key, line, character);
  if (!word) return nullptr;
  std::optional<std::string> scope;
  if (!starts_with_dot(*word)) scope = scope_at_position(analyzer, at->document.key, line, character);
  Json locations = Json::array();
  for (const SymbolDefinition& definition : find_definitions(analyzer, *word, scope)) {
    locations.push_back(location_json(definition.location));
  }
  return list_or_null(std::move(locations));
}

Json handle_references(ServerContext& context, const Json& params) {
  const std::optional<TextPosition> at = text_position_param(params);
  if (!at) return nullptr;
  AnalyzerReader reader = read_analyzer(context);
  Json locations = Json::array();
  for (const Location& location : find_references(reader.analyzer, at->document.key,
                                                  at->position.line, at->position.column)) {
    locations.push_back(location_json(location));
  }
  return list_or_null(std::move(locations));
}

Json handle_document_highlight(ServerContext& context, const Json& params) {
  const std::optional<TextPosition> at = text_position_param(params);
  if (!at) return nullptr;
  AnalyzerReader reader = read_analyzer(context);
  const Analyzer& analyzer = reader.analyzer;
  const auto [line, character] = at->position;
  const std::string word =
      word_at_position(analyzer, at->document.key, line, character).value_or("");
  const DocumentState* state = documents_get(analyzer.documents, at->document.key);
  if (state == nullptr) return nullptr;
  const std::string scope = reference_scope_at_position(*state, word, line, character);
  Json highlights = Json::array();
  for (const TextSpan span : references_get(*state, word, scope)) {
    Json highlight = Json::object();
    highlight["range"] = range_json(state->positions.range(span));
    highlights.push_back(std::move(highlight));
  }
  return list_or_null(std::move(highlights));
}

Json handle_rename(ServerContext& context, const Json& params) {
  const std::optional<TextPosition> at = text_position_param(params);
  const std::string* new_name = string_member(params, "newName");
  if (!at || new_name == nullptr) return nullptr;
  const auto [line, character] = at->position;
  std::vector<Location> references;
  {
    AnalyzerReader reader = read_analyzer(context);
    references = find_references(reader.analyzer, at->document.key, line, character);
  }
  if (references.empty()) return nullptr;
  std::optional<std::string> word;
  {
    AnalyzerReader reader = read_analyzer(context);
    word = word_at_position(reader.analyzer, at->document.key, line, character);
  }
  if (!word) return nullptr;

  Json changes = Json::object();
  for (const Location& reference : references) {
    const Range& range = reference.range;
    // A reference without width has no text to replace: an edit there would insert the new
    // name next to the old one.
    if (range.start == range.end) continue;
    const uint32_t width = range.end.column - range.start.column;
    // A backquoted symbol is one character wider than its word.
    std::string text = width == word->size() ? *new_name : "`" + *new_name;
    Json edit = Json::object();
    edit["range"] = range_json(range);
    edit["newText"] = std::move(text);
    changes[reference.uri].push_back(std::move(edit));
  }
  if (changes.empty()) return nullptr;
  Json workspace_edit = Json::object();
  workspace_edit["changes"] = std::move(changes);
  return workspace_edit;
}

}  // namespace tarn::server
