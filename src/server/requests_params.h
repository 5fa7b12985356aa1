// Reading the parameter records of requests, and the reply records the handlers share.
// Malformed parameters read as absent, so that a handler answers them with its "nothing found"
// reply rather than an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/analyzer.h"
#include "server/handler.h"

namespace tarn::server {

// The document a request names: the URI as the client wrote it, and the key the Analyzer
// stores it under.
struct DocumentParam {
  std::string uri;
  std::string key;
};

// params.textDocument.uri.
std::optional<DocumentParam> document_param(const Json& params);

// params.position, as unsigned 32-bit numbers.
std::optional<Position> position_param(const Json& params);

// A document and a position in it, both present.
struct TextPosition {
  DocumentParam document;
  Position position;
};
std::optional<TextPosition> text_position_param(const Json& params);

// A text member of an object; nothing when it is missing or not a string.
std::optional<std::string> string_member(const Json& object, std::string_view key);

// The key under which the Analyzer stores the document `uri`.
std::string document_key(std::string_view uri);

// A list reply: null when the list is empty.
Json list_or_null(Json list);

// A CallHierarchyItem built from a definition.
Json call_hierarchy_item_json(const SymbolDefinition& definition);

}  // namespace tarn::server
