// The request handlers, one function per method (registered by register_request_handlers).
#pragma once

#include "server/protocol/handler.h"

namespace tarn::server {

// Each handler receives the shared server context and the request's params and returns its JSON
// result; this group covers definition, references, highlights and rename.
Json handle_definition(ServerContext& context, const Json& params);
Json handle_references(ServerContext& context, const Json& params);
Json handle_document_highlight(ServerContext& context, const Json& params);
Json handle_rename(ServerContext& context, const Json& params);

// Hover, signature help, document and workspace symbols, and full semantic tokens.
Json handle_hover(ServerContext& context, const Json& params);
Json handle_signature_help(ServerContext& context, const Json& params);
Json handle_document_symbol(ServerContext& context, const Json& params);
Json handle_workspace_symbol(ServerContext& context, const Json& params);
Json handle_semantic_tokens_full(ServerContext& context, const Json& params);

// Prepare gives the items at a position; the other two read only the name of the item they are
// given.
Json handle_prepare_call_hierarchy(ServerContext& context, const Json& params);
Json handle_incoming_calls(ServerContext& context, const Json& params);
Json handle_outgoing_calls(ServerContext& context, const Json& params);

// Completion, document links and formatting of the whole document.
Json handle_completion(ServerContext& context, const Json& params);
Json handle_document_link(ServerContext& context, const Json& params);
Json handle_formatting(ServerContext& context, const Json& params);

}  // namespace tarn::server
