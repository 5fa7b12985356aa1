#include "server/backend.h"

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "server/analyzer.h"
#include "server/requests.h"
#include "server/requests_params.h"
#include "server/uri.h"
#include "server/workspace.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/utf8.h"
#include "syntax/parsed_file.h"
#include "syntax/source_file.h"

namespace tarn::server {

namespace {

constexpr std::string_view kServerTarget = "tarn_server::server";
constexpr std::string_view kAnalyzerTarget = "tarn_server::analyzer";

// Whether `path` is a symbolic link whose target lies outside `resolved_folder` (a folder
// with its links resolved; empty when it could not be resolved, which counts as outside).
bool links_outside(const std::filesystem::path& path,
                   const std::filesystem::path& resolved_folder) {
  std::error_code error;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return false;
  const std::filesystem::path target = std::filesystem::canonical(path, error);
  // A dangling link names nothing to read.
  if (error) return false;
  if (resolved_folder.empty()) return true;
  const std::filesystem::path relative = target.lexically_relative(resolved_folder);
  return relative.empty() || !fs::stays_inside(relative.native());
}

// Every source file below `folder` (see source_matches). A symbolic link to a file outside
// `folder` is passed over with a warning: the scan reads what lies below the folder and nothing
// else.
template <typename OnError, typename OnFile>
void for_each_source(const std::filesystem::path& folder, OnError on_error, OnFile on_file) {
  std::error_code error;
  std::filesystem::path resolved_folder = std::filesystem::canonical(folder, error);
  if (error) resolved_folder.clear();
  for (const SourceMatch& match : source_matches(folder)) {
    std::filesystem::path path = match.path == "." ? folder : folder / match.path;
    if (match.error != 0) {
      on_error(path, match.error);
      continue;
    }
    // A file named just ".orm" has no extension.
    if (!path.has_extension()) continue;
    if (links_outside(path, resolved_folder)) {
      log::warn(kAnalyzerTarget, "skipping link to a file outside {}: {}", display_path(folder),
                display_path(path));
      continue;
    }
    on_file(path, match.syntax);
  }
}

void analyze_source(Analyzer& analyzer, const std::filesystem::path& path, syntax::Syntax syntax) {
  // A dependency below a relative library root has a relative path; its URI needs the whole.
  std::error_code ignored;
  std::optional<std::string> uri = path_to_uri(std::filesystem::absolute(path, ignored));
  if (!uri) {
    log::error(kAnalyzerTarget, "cannot name {} as a file URI", display_path(path));
    return;
  }
  analyze_file(analyzer, *uri, syntax, path);
}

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

void scan_workspace(Analyzer& analyzer, const std::filesystem::path& root) {
  log::info(kAnalyzerTarget, "analyzing project path: {}", display_path(root));
  analyzer.project_root = root;
  for_each_source(
      root,
      [](const std::filesystem::path& path, int error) {
        log::error(kAnalyzerTarget, "error globbing file: {}: {}", display_path(path),
                   os_error_message(error));
      },
      [&analyzer](const std::filesystem::path& path, syntax::Syntax syntax) {
        log::info(kAnalyzerTarget, "analyzing file: {}", display_path(path));
        analyze_source(analyzer, path, syntax);
      });
}

void scan_dependencies(Analyzer& analyzer, const std::filesystem::path& project) {
  std::filesystem::path manifest_path = project / "tarn.json";
  if (!fs::path_exists(manifest_path)) return;
  log::info(kAnalyzerTarget, "found tarn.json, analyzing dependencies");
  // Read as a source is, a regular file of UTF-8 text: a pipe would block the read.
  const std::optional<std::string> text = syntax::read_source_file(manifest_path);
  if (!text) return;
  // An ordinary (sorted) object visits the names in ascending byte order.
  nlohmann::json manifest = nlohmann::json::parse(*text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return;
  auto dependencies = manifest.find("dependencies");
  if (dependencies == manifest.end() || !dependencies->is_object()) return;

  // The root as given: a relative one (even an empty one) is read from the current folder.
  const std::filesystem::path library = library_root(analyzer);
  for (const auto& [name, value] : dependencies->items()) {
    std::string version = value.is_string() ? value.get<std::string>() : std::string();
    const std::optional<std::filesystem::path> sources = dependency_source(library, name, version);
    if (!sources) {
      log::warn(kAnalyzerTarget, "skipping dependency outside the library: {}@{}",
                utf8_lossy(name), utf8_lossy(version));
      continue;
    }
    analyzer.dependencies[name] = version;
    if (!fs::path_exists(*sources)) {
      log::info(kAnalyzerTarget, "dependency src not found: {}", display_path(*sources));
      continue;
    }
    log::info(kAnalyzerTarget, "analyzing dependency: {}@{}", name, version);
    for_each_source(
        *sources, [](const std::filesystem::path&, int) {},
        [&analyzer](const std::filesystem::path& path, syntax::Syntax syntax) {
          log::info(kAnalyzerTarget, "analyzing dep file: {}", display_path(path));
          analyze_source(analyzer, path, syntax);
        });
  }
}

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
