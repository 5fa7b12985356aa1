/*
 * Reads request parameters from JSON, where every reader gives nothing when a member is missing,
 * has the wrong type or holds an integer outside its range. text_position_param combines the
 * document and position readers. The file also maps a URI to the Analyzer's document key and
 * builds reply values the handlers share.
 */
#include "server/requests_params.h"

#include <limits>

#include "server/uri.h"

namespace tarn::server {

namespace {

// Only JSON integers from 0 to 4294967295 are accepted. For example, -1, 4294967296 and 3.5 all
// give nothing.
std::optional<uint32_t> u32_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  // The JSON value keeps unsigned and signed integers apart, so each kind is read as its own type
  // and range-checked.
  if (found->is_number_unsigned()) {
    const uint64_t value = found->get<uint64_t>();
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(value);
  }
  const int64_t value = found->get<int64_t>();
  if (value < 0 || value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string document_key(std::string_view uri) {
  std::optional<std::string> normal = normalize_uri(uri);
  // When the URI cannot be normalized, the text as given serves as the key.
  return normal ? std::move(*normal) : std::string(uri);
}

std::optional<DocumentParam> document_param(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  const auto document = params.find("textDocument");
  if (document == params.end()) return std::nullopt;
  std::optional<std::string> uri = string_member(*document, "uri");
  if (!uri) return std::nullopt;
  std::string key = document_key(*uri);
  return DocumentParam{std::move(*uri), std::move(key)};
}

std::optional<Position> position_param(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  const auto position = params.find("position");
  if (position == params.end()) return std::nullopt;
  const std::optional<uint32_t> line = u32_member(*position, "line");
  const std::optional<uint32_t> character = u32_member(*position, "character");
  if (!line || !character) return std::nullopt;
  return Position{*line, *character};
}

std::optional<TextPosition> text_position_param(const Json& params) {
  std::optional<DocumentParam> document = document_param(params);
  // Both members are read before either is checked, and a missing one gives nothing.
  const std::optional<Position> position = position_param(params);
  if (!document || !position) return std::nullopt;
  return TextPosition{std::move(*document), *position};
}

Json list_or_null(Json list) {
  // An empty list becomes a JSON null, so [] is answered as null.
  if (list.empty()) return nullptr;
  return list;
}

Json call_hierarchy_item_json(const SymbolDefinition& definition) {
  Json item = Json::object();
  item["name"] = definition.name;
  item["kind"] = definition.kind;
  if (definition.container_name) item["detail"] = *definition.container_name;
  item["uri"] = definition.location.uri;
  item["range"] = range_json(definition.location.range);
  // The selection range is the same as the definition's whole range.
  item["selectionRange"] = range_json(definition.location.range);
  return item;
}

}  // namespace tarn::server
