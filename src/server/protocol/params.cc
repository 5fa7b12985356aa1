/*
 * Reads request parameters without ever failing. A member that is missing, of the wrong JSON type
 * or out of range gives an empty optional, so callers only test for presence. A document is kept
 * both as the client sent it and as its normalized key.
 */
#include "server/protocol/params.h"

#include <limits>

#include "server/analysis/uri.h"

namespace tarn::server {

namespace {

// Only integers from 0 to 4294967295 are accepted: -1, 4294967296 and 3.0 all give nothing.
// Unsigned values are read on their own branch because a large uint64 read as int64 would wrap to
// a negative.
std::optional<uint32_t> u32_member(const Json& object, std::string_view key) {
  const Json* found = json_member(object, key);
  if (found == nullptr || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const uint64_t value = found->get<uint64_t>();
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(value);
  }
  const int64_t value = found->get<int64_t>();
  if (value < 0 || value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Both `line` and `character` must be valid, or the whole position is absent.
std::optional<LinePosition> position_param(const Json& params) {
  const Json* position = json_member(params, "position");
  if (position == nullptr) return std::nullopt;
  const std::optional<uint32_t> line = u32_member(*position, "line");
  const std::optional<uint32_t> character = u32_member(*position, "character");
  if (!line || !character) return std::nullopt;
  return LinePosition{*line, *character};
}

}  // namespace

// The raw URI is kept for replies and the normalized key is used to look the document up. A URI
// that normalize_uri rejects gives nothing.
std::optional<DocumentParam> document_param(const Json& params) {
  const Json* document = json_member(params, "textDocument");
  const std::string* uri = document ? string_member(*document, "uri") : nullptr;
  if (uri == nullptr) return std::nullopt;
  std::optional<std::string> key = normalize_uri(*uri);
  if (!key) return std::nullopt;
  return DocumentParam{*uri, std::move(*key)};
}

// A missing document or a missing position gives nothing.
std::optional<TextPosition> text_position_param(const Json& params) {
  std::optional<DocumentParam> document = document_param(params);
  const std::optional<LinePosition> position = position_param(params);
  if (!document || !position) return std::nullopt;
  return TextPosition{std::move(*document), *position};
}

}  // namespace tarn::server
