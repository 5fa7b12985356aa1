/*
 * Maps each query method name to its handler. server_handlers calls this first and then adds the
 * life-cycle and document entries to the same table.
 */
#include "server/protocol/requests.h"

#include "server/protocol/requests_handlers.h"

namespace tarn::server {

// Assignment replaces any handler already stored under the same name, and notifications are left
// untouched.
void register_request_handlers(HandlerTable& table) {
  table.requests["textDocument/hover"] = handle_hover;
  table.requests["textDocument/completion"] = handle_completion;
  table.requests["textDocument/signatureHelp"] = handle_signature_help;
  table.requests["textDocument/definition"] = handle_definition;
  table.requests["textDocument/references"] = handle_references;
  table.requests["textDocument/documentHighlight"] = handle_document_highlight;
  table.requests["textDocument/rename"] = handle_rename;
  table.requests["textDocument/documentSymbol"] = handle_document_symbol;
  table.requests["workspace/symbol"] = handle_workspace_symbol;
  table.requests["textDocument/prepareCallHierarchy"] = handle_prepare_call_hierarchy;
  table.requests["callHierarchy/incomingCalls"] = handle_incoming_calls;
  table.requests["callHierarchy/outgoingCalls"] = handle_outgoing_calls;
  table.requests["textDocument/semanticTokens/full"] = handle_semantic_tokens_full;
  table.requests["textDocument/documentLink"] = handle_document_link;
  table.requests["textDocument/formatting"] = handle_formatting;
}

}  // namespace tarn::server
