#include "server/protocol/backend.h"

#include <string>
#include <string_view>
#include <utility>

#include "server/analysis/analyzer.h"
#include "server/analysis/uri.h"
#include "server/analysis/workspace.h"
#include "server/protocol/encode.h"
#include "server/protocol/params.h"
#include "server/protocol/requests.h"
#include "support/log.h"
#include "support/utf8.h"
#include "syntax/parsed_file.h"

namespace tarn::server {

namespace {

constexpr std::string_view kServerTarget = "tarn_server::server";
constexpr std::string_view kAnalyzerTarget = "tarn_server::analyzer";

// The capabilities announced in the reply to `initialize`.
Json server_capabilities() {
  Json completion = Json::object();
  completion["resolveProvider"] = false;
  completion["triggerCharacters"] = Json::array({".", "\""});
  Json signature_help = Json::object();
  signature_help["triggerCharacters"] = Json::array({"(", "[", ",", ";"});
  Json document_link = Json::object();
  document_link["resolveProvider"] = false;
  Json folders = Json::object();
  folders["supported"] = true;
  folders["changeNotifications"] = true;
  Json workspace = Json::object();
  workspace["workspaceFolders"] = std::move(folders);
  Json legend = Json::object();
  legend["tokenTypes"] = Json::array({"parameter", "function", "number"});
  legend["tokenModifiers"] = Json::array();
  Json semantic_tokens = Json::object();
  semantic_tokens["legend"] = std::move(legend);
  semantic_tokens["full"] = true;
  Json diagnostics = Json::object();
  diagnostics["interFileDependencies"] = false;
  diagnostics["workspaceDiagnostics"] = false;

  Json capabilities = Json::object();
  capabilities["textDocumentSync"] = 1;
  capabilities["hoverProvider"] = true;
  capabilities["completionProvider"] = std::move(completion);
  capabilities["signatureHelpProvider"] = std::move(signature_help);
  capabilities["definitionProvider"] = true;
  capabilities["referencesProvider"] = true;
  capabilities["documentHighlightProvider"] = true;
  capabilities["documentSymbolProvider"] = true;
  capabilities["workspaceSymbolProvider"] = true;
  capabilities["documentFormattingProvider"] = true;
  capabilities["renameProvider"] = true;
  capabilities["documentLinkProvider"] = std::move(document_link);
  capabilities["workspace"] = std::move(workspace);
  capabilities["callHierarchyProvider"] = true;
  capabilities["semanticTokensProvider"] = std::move(semantic_tokens);
  capabilities["diagnosticProvider"] = std::move(diagnostics);
  return capabilities;
}

Json initialize(ServerContext& context, const Json& params) {
  log_message(context, MessageType::Info, "ormel language server initialized!");
  const Json* root_uri = json_member(params, "rootUri");
  if (root_uri != nullptr && !root_uri->is_null() && !root_uri->is_string()) {
    throw InvalidParams("rootUri is not a text");
  }
  if (const std::string* uri = string_member(params, "rootUri")) {
    std::optional<std::filesystem::path> root = uri_to_path(*uri);
    if (!root) {
      log::error(kAnalyzerTarget, "cannot analyze project: {} is not a local file URI",
                 utf8_lossy(*uri));
    } else {
      AnalyzerWriter writer = write_analyzer(context);
      scan_workspace(writer.analyzer, *root);
      scan_dependencies(writer.analyzer, *root);
    }
  }
  Json result = Json::object();
  result["capabilities"] = server_capabilities();
  return result;
}

Json shutdown(ServerContext&, const Json&) {
  log::info(kServerTarget, "shutting down ormel language server");
  return nullptr;
}

void did_open(ServerContext& context, const Json& params) {
  const std::optional<DocumentParam> document = document_param(params);
  const Json* item = json_member(params, "textDocument");
  const std::string* language = item ? string_member(*item, "languageId") : nullptr;
  const std::string* text = item ? string_member(*item, "text") : nullptr;
  if (!document || language == nullptr || text == nullptr) return;
  // Any language but "orm" and "bri" leaves the document as it was.
  const std::optional<syntax::Syntax> syntax = syntax::syntax_for_extension(*language);
  if (!syntax) return;
  AnalyzerWriter writer = write_analyzer(context);
  analyzer_parse(writer.analyzer, document->key, *syntax, *text);
}

void did_change(ServerContext& context, const Json& params) {
  const std::optional<DocumentParam> document = document_param(params);
  const Json* changes = json_member(params, "contentChanges");
  // Every change carries the whole text; only the last one matters.
  if (!document || changes == nullptr || !changes->is_array() || changes->empty()) return;
  const std::string* text = string_member(changes->back(), "text");
  if (text == nullptr) return;
  // The syntax follows the URI, whatever the document was opened as.
  AnalyzerWriter writer = write_analyzer(context);
  analyzer_parse(writer.analyzer, document->key, syntax::syntax_for_file_name(document->key),
                 *text);
}

Json diagnostic(ServerContext& context, const Json& params) {
  const std::optional<DocumentParam> document = document_param(params);
  Json items = Json::array();
  {
    AnalyzerReader reader = read_analyzer(context);
    const DocumentState* state =
        document ? documents_get(reader.analyzer.documents, document->key) : nullptr;
    if (state != nullptr) {
      for (const Diagnostic& item : state->diagnostics) items.push_back(diagnostic_json(item));
    }
  }
  Json report = Json::object();
  report["kind"] = "full";
  report["items"] = std::move(items);
  return report;
}

}  // namespace

HandlerTable server_handlers() {
  HandlerTable table;
  register_request_handlers(table);
  table.requests["initialize"] = initialize;
  table.requests["shutdown"] = shutdown;
  table.requests["textDocument/diagnostic"] = diagnostic;
  table.notifications["textDocument/didOpen"] = did_open;
  table.notifications["textDocument/didChange"] = did_change;
  return table;
}

}  // namespace tarn::server
