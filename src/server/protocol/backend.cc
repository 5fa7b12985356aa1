#include "server/protocol/backend.h"

#include <optional>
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

// Scalar values when the client can count in them; else the protocol's default.
PositionEncoding client_position_encoding(const Json& params) {
  const Json* offered = nested_member(params, {"capabilities", "general", "positionEncodings"});
  if (offered != nullptr && offered->is_array()) {
    for (const Json& encoding : *offered) {
      if (encoding.is_string() && encoding.get_ref<const std::string&>() == "utf-32") {
        return PositionEncoding::Utf32;
      }
    }
  }
  return PositionEncoding::Utf16;
}

bool client_pulls_diagnostics(const Json& params) {
  const Json* pull = nested_member(params, {"capabilities", "textDocument", "diagnostic"});
  return pull != nullptr && !pull->is_null();
}

Json initialize(ServerContext& context, const Json& params) {
  log_message(context, MessageType::Info, "ormel language server initialized!");
  const Json* root_uri = json_member(params, "rootUri");
  if (root_uri != nullptr && !root_uri->is_null() && !root_uri->is_string()) {
    throw InvalidParams("rootUri is not a text");
  }
  std::optional<std::filesystem::path> root;
  if (const std::string* uri = string_member(params, "rootUri")) {
    root = uri_to_path(*uri);
    if (!root) {
      log::error(kAnalyzerTarget, "cannot analyze project: {} is not a local file URI",
                 utf8_lossy(*uri));
    }
  }
  const PositionEncoding encoding = client_position_encoding(params);
  context.push_diagnostics = !client_pulls_diagnostics(params);
  {
    // The encoding comes first: the scan's analyses count in it.
    AnalyzerWriter writer = write_analyzer(context);
    writer.analyzer.position_encoding = encoding;
    if (root) {
      scan_workspace(writer.analyzer, *root);
      scan_dependencies(writer.analyzer, *root);
    }
  }
  Json result = Json::object();
  result["capabilities"] = server_capabilities();
  // UTF-16 is the protocol's default and goes unsaid.
  if (encoding == PositionEncoding::Utf32) result["capabilities"]["positionEncoding"] = "utf-32";
  return result;
}

Json shutdown(ServerContext&, const Json&) {
  log::info(kServerTarget, "shutting down ormel language server");
  return nullptr;
}

// The items of a document's diagnostics, as a pull replies them; an empty list for a document
// that is not known.
Json diagnostic_items(const Analyzer& analyzer, std::string_view key) {
  Json items = Json::array();
  if (const DocumentState* state = documents_get(analyzer.documents, key)) {
    for (const Diagnostic& item : state->diagnostics) items.push_back(diagnostic_json(item));
  }
  return items;
}

// Sends textDocument/publishDiagnostics for the document, with the version of the text the
// items were made from when there is one.
void publish_diagnostics(ServerContext& context, const DocumentParam& document,
                         const Json* version, Json items) {
  Json params = Json::object();
  params["uri"] = document.uri;
  if (version != nullptr && version->is_number_integer()) params["version"] = *version;
  params["diagnostics"] = std::move(items);
  notify_client(context, "textDocument/publishDiagnostics", std::move(params));
}

// The document a notification names; without one the notification cannot be handled.
DocumentParam notified_document(const Json& params) {
  std::optional<DocumentParam> document = document_param(params);
  if (!document) throw InvalidParams("textDocument.uri is missing or is not a URI");
  return std::move(*document);
}

// Analyses the document's new text (from didOpen or didChange, whose `params` hold its
// version); a client that does not pull gets the diagnostics pushed, for the documents it opened
// in one of the server's languages.
void analyze_document(ServerContext& context, const DocumentParam& document, const Json& params,
                      syntax::Syntax syntax, const std::string& text) {
  const bool push = context.push_diagnostics && context.opened_documents.contains(document.key);
  std::optional<Json> items;
  {
    AnalyzerWriter writer = write_analyzer(context);
    analyzer_parse(writer.analyzer, document.key, syntax, text);
    if (push) items = diagnostic_items(writer.analyzer, document.key);
  }
  if (items) {
    publish_diagnostics(context, document, nested_member(params, {"textDocument", "version"}),
                        std::move(*items));
  }
}

void did_open(ServerContext& context, const Json& params) {
  const DocumentParam document = notified_document(params);
  const Json& item = *json_member(params, "textDocument");  // there, since it names a document
  const std::string* language = string_member(item, "languageId");
  const std::string* text = string_member(item, "text");
  if (language == nullptr || text == nullptr) {
    throw InvalidParams("textDocument.languageId or textDocument.text is missing");
  }
  // Any language but "orm" and "bri" leaves the document as it was, and not the server's.
  const std::optional<syntax::Syntax> syntax = syntax::syntax_for_extension(*language);
  if (!syntax) {
    context.opened_documents.erase(document.key);
    return;
  }
  context.opened_documents.insert(document.key);
  analyze_document(context, document, params, *syntax, *text);
}

void did_change(ServerContext& context, const Json& params) {
  const DocumentParam document = notified_document(params);
  const Json* changes = json_member(params, "contentChanges");
  if (changes == nullptr || !changes->is_array()) {
    throw InvalidParams("contentChanges is missing or is not a list");
  }
  // Every change carries the whole text; only the last one matters.
  if (changes->empty()) return;
  const std::string* text = string_member(changes->back(), "text");
  if (text == nullptr) throw InvalidParams("the last content change has no text");
  // The syntax follows the URI, whatever the document was opened as.
  analyze_document(context, document, params, syntax::syntax_for_file_name(document.key), *text);
}

// The client no longer shows the document: its diagnostics go with it. The analysis stays.
void did_close(ServerContext& context, const Json& params) {
  const DocumentParam document = notified_document(params);
  if (context.opened_documents.erase(document.key) == 0 || !context.push_diagnostics) return;
  publish_diagnostics(context, document, nullptr, Json::array());
}

Json diagnostic(ServerContext& context, const Json& params) {
  const std::optional<DocumentParam> document = document_param(params);
  Json items = Json::array();
  if (document) {
    AnalyzerReader reader = read_analyzer(context);
    items = diagnostic_items(reader.analyzer, document->key);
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
  table.notifications["textDocument/didClose"] = did_close;
  return table;
}

}  // namespace tarn::server
