// What the analysis knows about a name or a document: hover, signature help, symbols and
// semantic tokens.
#include "server/analysis/lookups.h"
#include "server/protocol/encode.h"
#include "server/protocol/params.h"
#include "server/protocol/requests_handlers.h"
#include "server/protocol/word_request.h"

namespace tarn::server {

// Joins the label of each signature that find_signature yields for the word, walking the documents
// with one cursor; a hover is returned even when none is found, with empty contents.
Json handle_hover(ServerContext& context, const Json& params) {
  const std::optional<WordRequest> request = word_request(context, params);
  if (!request) return nullptr;
  const Analyzer& analyzer = request->analyzer();
  std::string contents;
  DocumentsCursor cursor = documents_cursor(analyzer);
  // first keeps the newline between labels only: labels f(a) and f(a, b) give "f(a)\nf(a, b)".
  bool first = true;
  while (std::optional<FunctionSignature> signature =
             find_signature(analyzer, request->word, cursor)) {
    if (!first) contents += '\n';
    contents += signature->label;
    first = false;
  }
  Json hover = Json::object();
  hover["contents"] = std::move(contents);
  return hover;
}

// Finds the call around the cursor in this document, then gathers the callee's signatures from
// every document; null when there is no call or no signature.
Json handle_signature_help(ServerContext& context, const Json& params) {
  const std::optional<TextPosition> at = text_position_param(params);
  if (!at) return nullptr;
  const auto& [document, position] = *at;
  AnalyzerReader reader = read_analyzer(context);
  const Analyzer& analyzer = reader.analyzer;
  const DocumentState* state = documents_get(analyzer.documents, document.key);
  if (state == nullptr) return nullptr;
  // Only a cursor on a recorded token boundary finds its call; anywhere else reads as offset 0.
  const uint32_t offset = state->positions.offset_at(position).value_or(0);
  const CallSite* site = find_call(*state, offset);
  if (site == nullptr) return nullptr;
  Json signatures = Json::array();
  DocumentsCursor cursor = documents_cursor(analyzer);
  // The callee is a NameId of this document, so its text comes from this document's names before
  // the search moves across documents.
  while (std::optional<FunctionSignature> signature =
             find_signature(analyzer, state->names[site->callee], cursor)) {
    signatures.push_back(signature_information_json(*signature));
  }
  if (signatures.empty()) return nullptr;
  Json help = Json::object();
  help["signatures"] = std::move(signatures);
  // The argument index recorded at the call site is sent as the active parameter unchanged.
  help["activeParameter"] = site->argument_index;
  return help;
}

// Answers an empty array, not null, for a bad parameter or an unknown document; each stored
// definition becomes one symbol, in stored order.
Json handle_document_symbol(ServerContext& context, const Json& params) {
  Json symbols = Json::array();
  const std::optional<DocumentParam> document = document_param(params);
  if (!document) return symbols;
  AnalyzerReader reader = read_analyzer(context);
  const DocumentState* state = documents_get(reader.analyzer.documents, document->key);
  if (state == nullptr) return symbols;
  for (const Definition& definition : state->definitions) {
    symbols.push_back(symbol_information_json(symbol_definition(document->key, *state, definition)));
  }
  return symbols;
}

Json handle_workspace_symbol(ServerContext& context, const Json& params) {
  const std::string* given = string_member(params, "query");
  // A missing query becomes the empty query, so filter_workspace_symbols runs either way.
  const std::string query = given ? *given : std::string();
  AnalyzerReader reader = read_analyzer(context);
  Json symbols = Json::array();
  for (const SymbolDefinition& symbol : filter_workspace_symbols(reader.analyzer, query)) {
    symbols.push_back(symbol_information_json(symbol));
  }
  return list_or_null(std::move(symbols));
}

// Always answers an object holding a data array, empty when the parameter is bad or the document
// is unknown; the reader is taken even when the parameter is missing.
Json handle_semantic_tokens_full(ServerContext& context, const Json& params) {
  Json tokens = Json::object();
  const std::optional<DocumentParam> document = document_param(params);
  AnalyzerReader reader = read_analyzer(context);
  const DocumentState* state =
      document ? documents_get(reader.analyzer.documents, document->key) : nullptr;
  tokens["data"] = state ? semantic_tokens_data_json(state->semantic_tokens) : Json::array();
  return tokens;
}

}  // namespace tarn::server
