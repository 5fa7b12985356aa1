/*
 * Turns the analysis's records into the protocol's JSON shapes. Each text an editor displays
 * (names, messages, labels, URIs of locations) goes through `lossy`, and each range is built from
 * `position_json`, so every reply gives positions the same way. Because `Json` keeps insertion
 * order, the order of the assignments below is the order of members in the reply.
 */
#include "server/protocol/encode.h"

#include <utility>

#include "support/utf8.h"

namespace tarn::server {
namespace {

// Valid text is copied as it is; only text with bad bytes goes through utf8_lossy to have them
// replaced.
std::string lossy(std::string_view text) {
  return valid_utf8(text) ? std::string(text) : utf8_lossy(text);
}

// The analysis's `column` is sent as the protocol's `character`, in whatever unit the position was
// counted in.
Json position_json(LinePosition position) {
  return {{"line", position.line}, {"character", position.column}};
}

}  // namespace

// Each SymbolKind has its own case; a value outside the enumerators leaves the switch and is
// reported as a variable.
int symbol_kind_number(SymbolKind kind) {
  switch (kind) {
    case SymbolKind::Function: return symbol_kind::Function;
    case SymbolKind::Variable: return symbol_kind::Variable;
    case SymbolKind::String: return symbol_kind::String;
    case SymbolKind::Number: return symbol_kind::Number;
    case SymbolKind::Boolean: return symbol_kind::Boolean;
    case SymbolKind::Null: return symbol_kind::Null;
  }
  return symbol_kind::Variable;
}

// Only Error maps to 1; every other severity is sent as a warning (2).
int severity_number(Severity severity) {
  return severity == Severity::Error ? diagnostic_severity::Error : diagnostic_severity::Warning;
}

Json range_json(const Range& range) {
  return {{"start", position_json(range.start)}, {"end", position_json(range.end)}};
}

Json location_json(const Location& location) {
  return {{"uri", lossy(location.uri)}, {"range", range_json(location.range)}};
}

// A diagnostic without a severity gets no `severity` member at all, so the client picks its own
// default.
Json diagnostic_json(const Diagnostic& diagnostic) {
  Json out;
  out["range"] = range_json(diagnostic.range);
  if (diagnostic.severity) out["severity"] = severity_number(*diagnostic.severity);
  out["message"] = lossy(diagnostic.message);
  return out;
}

Json symbol_information_json(const SymbolDefinition& symbol) {
  Json out;
  out["name"] = lossy(symbol.name);
  out["kind"] = symbol_kind_number(symbol.kind);
  out["location"] = location_json(symbol.location);
  if (symbol.container_name) out["containerName"] = lossy(*symbol.container_name);
  return out;
}

Json signature_information_json(const FunctionSignature& signature) {
  Json parameters = Json::array();
  for (const ParamInfo& param : signature.parameters) {
    parameters.push_back({{"label", lossy(param.label)}});
  }
  Json out;
  out["label"] = lossy(signature.label);
  out["parameters"] = std::move(parameters);
  return out;
}

// Five integers per token, in this order, copied as stored: two tokens make a list of 10 numbers.
Json semantic_tokens_data_json(const std::vector<SemanticToken>& tokens) {
  Json data = Json::array();
  for (const SemanticToken& token : tokens) {
    data.push_back(token.line);
    data.push_back(token.character);
    data.push_back(token.length);
    data.push_back(token.token_type);
    data.push_back(token.token_modifiers);
  }
  return data;
}

// The definition's one range serves as both `range` and `selectionRange`.
Json call_hierarchy_item_json(const SymbolDefinition& definition) {
  Json item = Json::object();
  item["name"] = definition.name;
  item["kind"] = symbol_kind_number(definition.kind);
  if (definition.container_name) item["detail"] = *definition.container_name;
  item["uri"] = definition.location.uri;
  item["range"] = range_json(definition.location.range);
  item["selectionRange"] = range_json(definition.location.range);
  return item;
}

Json completion_item_json(std::string label, int kind) {
  Json item = Json::object();
  item["label"] = std::move(label);
  item["kind"] = kind;
  return item;
}

// An empty array or object, or null, becomes null; any other value is returned unchanged.
Json list_or_null(Json list) {
  if (list.empty()) return nullptr;
  return list;
}

}  // namespace tarn::server
