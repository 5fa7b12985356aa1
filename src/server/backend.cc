#include "server/backend.h"

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "server/analyzer.h"
#include "server/requests.h"
#include "server/uri.h"
#include "support/fs.h"
#include "support/glob.h"
#include "support/log.h"
#include "support/parallel.h"
#include "support/quote.h"
#include "support/utf8.h"

namespace tarn::server {

namespace {

constexpr std::string_view kServerTarget = "tarn_server::server";
constexpr std::string_view kAnalyzerTarget = "tarn_server::analyzer";

std::string display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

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

// Whether the path (links followed) is a device, a pipe or a socket: reading one could block
// forever or never end, so the scans leave them alone.
bool special_file(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) return false;  // missing or unreadable: the read reports it
  return !std::filesystem::is_regular_file(status) && !std::filesystem::is_directory(status);
}

// The files of one scan in the order the scan meets them, each with the records written before
// it (the file's own "analyzing" line among them). The files are then analysed on every core,
// while the records are written and the states stored in that same order, so that the log and
// the documents come out as a file-by-file scan would leave them.
class ScanPlan {
 public:
  template <typename... Args>
  void log(log::Level level, fmt::format_string<Args...> format, Args&&... args) {
    records_.push_back(Record{level, fmt::format(format, std::forward<Args>(args)...)});
  }

  // Plans the analysis of one source file found by the scan.
  void add_source(const std::filesystem::path& path, const std::string& kind) {
    if (special_file(path)) {
      log(log::Level::Error, "Failed to read file: {} is not a regular file", display(path));
      return;
    }
    // A dependency below a relative library root has a relative path; its URI needs the whole.
    std::error_code ignored;
    std::optional<std::string> uri = path_to_uri(std::filesystem::absolute(path, ignored));
    if (!uri) {
      log(log::Level::Error, "cannot name {} as a file URI", display(path));
      return;
    }
    if (!analyzable_kind(kind)) return;
    files_.push_back(File{std::move(*uri), kind, path, records_.size()});
  }

  void run(Analyzer& analyzer, size_t workers) {
    std::vector<FileAnalysis> analyses(files_.size());
    size_t written = 0;
    auto write_records_until = [&](size_t end) {
      for (; written < end; ++written) {
        log::write_record(records_[written].level, records_[written].message);
      }
    };
    parallel_in_order(
        files_.size(), workers,
        [&](size_t i) {
          analyses[i] = analyze_file_apart(files_[i].kind, files_[i].path);
        },
        [&](size_t i) {
          write_records_until(files_[i].records_before);
          store_file_analysis(analyzer, std::move(files_[i].uri), std::move(analyses[i]));
        });
    write_records_until(records_.size());
  }

 private:
  struct Record {
    log::Level level;
    std::string message;
  };
  struct File {
    std::string uri;
    std::string kind;
    std::filesystem::path path;
    size_t records_before;  // how many records precede the file's analysis
  };
  std::vector<Record> records_;
  std::vector<File> files_;
};

// Every `.orm` file below `folder`, then every `.bri` file, each list in the matcher's order.
// `folder` is the base of relative patterns rather than part of them, so wildcard characters
// in its name match only themselves. A symbolic link to a file outside `folder` is passed over
// with a warning: the scan reads what lies below the folder and nothing else.
template <typename OnError, typename OnFile>
void for_each_source(const std::filesystem::path& folder, ScanPlan& plan, OnError on_error,
                     OnFile on_file) {
  // A root that is missing or not a folder matches nothing; it is not an unreadable folder.
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return;
  std::filesystem::path resolved_folder = std::filesystem::canonical(folder, error);
  if (error) resolved_folder.clear();
  for (std::string_view pattern : {"**/*.orm", "**/*.bri"}) {
    glob::GlobResult result = glob::glob(pattern, folder);
    for (const glob::GlobEntry& entry : result.entries) {
      std::filesystem::path path = entry.path == "." ? folder : folder / entry.path;
      if (entry.error != 0) {
        on_error(path, entry.error);
        continue;
      }
      // A file named just ".orm" has no extension.
      std::string extension = path.extension().string();
      if (extension.empty()) continue;
      if (links_outside(path, resolved_folder)) {
        plan.log(log::Level::Warn, "skipping link to a file outside {}: {}", display(folder),
                 display(path));
        continue;
      }
      on_file(path, extension.substr(1));
    }
  }
}


const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

const std::string& string_member(const Json& object, std::string_view name, std::string_view what) {
  const Json* value = member(object, name);
  if (!value || !value->is_string()) throw InvalidParams(std::string("missing ") + std::string(what));
  return value->get_ref<const std::string&>();
}

Json initialize(ServerContext& context, const Json& params) {
  log_message(context, MessageType::Info, "ormel language server initialized!");
  const Json* root_uri = member(params, "rootUri");
  if (root_uri && !root_uri->is_null()) {
    if (!root_uri->is_string()) throw InvalidParams("rootUri is not a text");
    const std::string& uri = root_uri->get_ref<const std::string&>();
    std::optional<std::filesystem::path> root = uri_to_path(uri);
    if (!root) {
      log::error(kAnalyzerTarget, "cannot analyze project: {} is not a local file URI",
                 utf8_lossy(uri));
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
  std::string uri = text_document_uri(params);
  const Json& document = params.at("textDocument");
  const std::string& language = string_member(document, "languageId", "textDocument.languageId");
  const std::string& text = string_member(document, "text", "textDocument.text");
  // Any language but "orm" and "bri" leaves the document as it was.
  AnalyzerWriter writer = write_analyzer(context);
  analyzer_parse(writer.analyzer, uri, language, text);
}

void did_change(ServerContext& context, const Json& params) {
  std::string uri = text_document_uri(params);
  const Json* changes = member(params, "contentChanges");
  if (!changes || !changes->is_array()) throw InvalidParams("missing contentChanges");
  // Every change carries the whole text; only the last one matters.
  if (changes->empty()) return;
  const std::string& text = string_member(changes->back(), "text", "contentChanges[].text");
  std::string_view kind = uri.ends_with(".orm") ? "orm" : "bri";
  AnalyzerWriter writer = write_analyzer(context);
  analyzer_parse(writer.analyzer, uri, kind, text);
}

Json diagnostic(ServerContext& context, const Json& params) {
  std::string uri = text_document_uri(params);
  Json items = Json::array();
  {
    AnalyzerReader reader = read_analyzer(context);
    if (const DocumentState* state = documents_get(reader.analyzer.documents, uri)) {
      for (const Diagnostic& item : state->diagnostics) items.push_back(diagnostic_json(item));
    }
  }
  Json report = Json::object();
  report["kind"] = "full";
  report["items"] = std::move(items);
  return report;
}

}  // namespace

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

void scan_workspace(Analyzer& analyzer, const std::filesystem::path& root, size_t workers) {
  log::info(kAnalyzerTarget, "analyzing project path: {}", display(root));
  analyzer.project_root = root;
  ScanPlan plan;
  for_each_source(
      root, plan,
      [&plan](const std::filesystem::path& path, int error) {
        plan.log(log::Level::Error, "error globbing file: {}: {}", display(path),
                 os_error_message(error));
      },
      [&plan](const std::filesystem::path& path, const std::string& kind) {
        plan.log(log::Level::Info, "analyzing file: {}", display(path));
        plan.add_source(path, kind);
      });
  plan.run(analyzer, workers);
}

void scan_dependencies(Analyzer& analyzer, const std::filesystem::path& project, size_t workers) {
  std::filesystem::path manifest_path = project / "tarn.json";
  if (!path_exists(manifest_path)) return;
  log::info(kAnalyzerTarget, "found tarn.json, analyzing dependencies");
  std::string text;
  if (special_file(manifest_path) || fs::read_file(manifest_path, text)) return;
  // An ordinary (sorted) object visits the names in ascending byte order.
  nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return;
  auto dependencies = manifest.find("dependencies");
  if (dependencies == manifest.end() || !dependencies->is_object()) return;

  // The root as given: a relative one (even an empty one) is read from the current folder.
  const std::filesystem::path library = library_root(analyzer);
  ScanPlan plan;
  for (const auto& [name, value] : dependencies->items()) {
    std::string version = value.is_string() ? value.get<std::string>() : std::string();
    if (!fs::stays_inside(name) || !fs::stays_inside(version)) {
      plan.log(log::Level::Warn, "skipping dependency outside the library: {}@{}",
               utf8_lossy(name), utf8_lossy(version));
      continue;
    }
    analyzer.dependencies[name] = version;
    std::filesystem::path sources = library / name / version / "src";
    if (!path_exists(sources)) {
      plan.log(log::Level::Info, "dependency src not found: {}", display(sources));
      continue;
    }
    plan.log(log::Level::Info, "analyzing dependency: {}@{}", name, version);
    for_each_source(
        sources, plan, [](const std::filesystem::path&, int) {},
        [&plan](const std::filesystem::path& path, const std::string& kind) {
          plan.log(log::Level::Info, "analyzing dep file: {}", display(path));
          plan.add_source(path, kind);
        });
  }
  plan.run(analyzer, workers);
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
