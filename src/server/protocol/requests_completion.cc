// Completion: module paths right after an import opener, names everywhere else.
#include "server/analysis/imports.h"
#include "server/analysis/lookups.h"
#include "server/analysis/uri.h"
#include "server/protocol/encode.h"
#include "server/protocol/params.h"
#include "server/protocol/requests_handlers.h"

namespace tarn::server {

// Answers either module paths or symbols, never both; module paths are offered only past column 0,
// in a known document, when detect_import_context accepts the position.
Json handle_completion(ServerContext& context, const Json& params) {
  const std::optional<TextPosition> at = text_position_param(params);
  if (!at) return nullptr;
  const auto& [document, position] = *at;
  const auto [line, character] = position;

  // At character 0 nothing stands before the cursor, so the import check is skipped.
  if (character > 0) {
    // This reader lives only inside the block, so the symbol path below reads through a second
    // reader.
    AnalyzerReader reader = read_analyzer(context);
    const DocumentState* state = documents_get(reader.analyzer.documents, document.key);
    if (state != nullptr && detect_import_context(*state, line, character)) {
      Json items = Json::array();
      // The paths become File items in the order collect_module_paths returns them.
      for (std::string& path : collect_module_paths(reader.analyzer, document.key)) {
        items.push_back(completion_item_json(std::move(path), completion_kind::File));
      }
      return list_or_null(std::move(items));
    }
  }

  AnalyzerReader reader = read_analyzer(context);
  const Analyzer& analyzer = reader.analyzer;
  // The word that ends just before the cursor; at character 0 this asks for the last possible
  // character of the line, which holds no word.
  const uint32_t before = character - 1;
  const std::string word = word_at_position(analyzer, document.key, line, before).value_or("");
  // The scope is taken at the same position as the word, one character before the cursor.
  const std::optional<std::string> scope =
      scope_at_position(analyzer, document.key, line, before);
  Json items = Json::array();
  for (CompletionCandidate& candidate :
       collect_symbol_completions(analyzer, document.key, word, scope)) {
    // Only function symbols are shown as functions; every other kind is sent as a variable.
    const int kind = candidate.kind == SymbolKind::Function ? completion_kind::Function
                                                            : completion_kind::Variable;
    items.push_back(completion_item_json(std::move(candidate.label), kind));
  }
  return list_or_null(std::move(items));
}

// Scans each stored line for import matches and links those whose text resolves to a file whose
// absolute path converts to a URI; a match that fails either step is skipped.
Json handle_document_link(ServerContext& context, const Json& params) {
  const std::optional<DocumentParam> document = document_param(params);
  if (!document) return nullptr;
  AnalyzerReader reader = read_analyzer(context);
  const DocumentState* state = documents_get(reader.analyzer.documents, document->key);
  // A state without a stored text has no lines to link from.
  if (state == nullptr || state->positions.empty()) return nullptr;
  Json links = Json::array();
  const syntax::LineIndex& lines = state->positions.lines();
  for (uint32_t number = 0; number < lines.line_count(); ++number) {
    const std::string_view line = lines.line_text(number);
    for (const ImportMatch& match : find_imports(line)) {
      const std::string_view text =
          line.substr(match.start.bytes, match.end.bytes - match.start.bytes);
      const std::optional<std::filesystem::path> file = resolve_import_link(reader.analyzer, text);
      if (!file) continue;
      std::error_code error;
      // The error_code overload of absolute reports a failure without throwing.
      const std::optional<std::string> target = path_to_uri(std::filesystem::absolute(*file, error));
      if (!target) continue;
      Json link = Json::object();
      link["range"] =
          range_json(state->positions.byte_column_range(number, match.start, match.end));
      link["target"] = *target;
      links.push_back(std::move(link));
    }
  }
  return list_or_null(std::move(links));
}

}  // namespace tarn::server
