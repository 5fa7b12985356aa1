// Reading the parameters of requests and notifications. Every reader follows one policy: a
// member that is missing or has the wrong shape reads as absent, so that a request gets its
// "nothing found" reply, never an error; a notification handler that cannot go on says why
// (InvalidParams, handler.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/analysis/positions.h"
#include "server/protocol/json.h"
#include "support/json_member.h"

namespace tarn::server {

// The document a request names: the URI as the client wrote it, and its canonical form
// (server/analysis/uri.h), the key the Analyzer stores the document under.
struct DocumentParam {
  std::string uri;
  std::string key;
};

// params.textDocument.uri; nothing when it is missing or not a URI.
std::optional<DocumentParam> document_param(const Json& params);

// A document and params.position in it (unsigned 32-bit numbers), both present.
struct TextPosition {
  DocumentParam document;
  LinePosition position;
};
std::optional<TextPosition> text_position_param(const Json& params);

}  // namespace tarn::server
