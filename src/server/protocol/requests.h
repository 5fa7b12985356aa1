// The query requests of the language server: navigation, information, completion, document
// links and formatting. Each handler reads the Analyzer under its read lock and never answers
// with an error: a miss is null or an empty result.
#pragma once

#include "server/protocol/handler.h"

namespace tarn::server {

// Adds every query handler to `table` (the life-cycle methods are registered by the backend).
void register_request_handlers(HandlerTable& table);

}  // namespace tarn::server
