#include "server/analyzer.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "format/format.h"
#include "server/builtins.h"
#include "server/walk.h"
#include "support/fs.h"
#include "support/home.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/utf8.h"

namespace tarn::server {
namespace {

constexpr std::string_view kLogTarget = "tarn_server::analyzer";

bool is_blank(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t length = whitespace_length(bytes, text.size(), i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Every token boundary the index needs: the grammar's tokens and the comments, merged in
// source order.
std::vector<syntax::Span> all_token_spans(const syntax::ParsedFile& file) {
  const auto& tokens = file.tokens().items();
  const auto& comments = file.comments().items();
  std::vector<syntax::Span> spans;
  spans.reserve(tokens.size() + comments.size());
  size_t c = 0;
  for (const syntax::LexedToken& token : tokens) {
    while (c < comments.size() && comments[c].span.start < token.span.start) {
      spans.push_back(comments[c++].span);
    }
    spans.push_back(token.span);
  }
  for (; c < comments.size(); ++c) spans.push_back(comments[c].span);
  return spans;
}

// One diagnostic per error, placed in one sweep over the text.
std::vector<Diagnostic> error_diagnostics(std::string_view text,
                                          std::span<const syntax::ParseError> errors,
                                          bool lexer) {
  std::vector<uint32_t> offsets;
  offsets.reserve(errors.size() * 2);
  for (const syntax::ParseError& error : errors) {
    offsets.push_back(error.span.start);
    offsets.push_back(error.span.end);
  }
  const std::vector<Position> positions = positions_of_offsets(text, offsets);
  std::vector<Diagnostic> diagnostics;
  diagnostics.reserve(errors.size());
  for (size_t i = 0; i < errors.size(); ++i) {
    Range range{positions[2 * i], positions[2 * i + 1]};
    if (range.end < range.start) range.end = range.start;
    diagnostics.push_back(Diagnostic{
        range, std::nullopt, lexer ? std::string("Unrecognized token") : format_parse_error(errors[i])});
  }
  return diagnostics;
}

// Fills a fresh state from `text`.
void analyze_text(DocumentState& state, std::string_view uri, std::string_view kind,
                  std::string text) {
  if (is_blank(text)) return;
  const syntax::Syntax syntax = kind == "orm" ? syntax::Syntax::Ormel : syntax::Syntax::Brisel;
  syntax::ParsedFile file = syntax::parse_file(syntax, std::move(text));
  const std::string_view source = file.text();

  if (!file.lex_errors().empty()) {
    state.diagnostics = error_diagnostics(source, file.lex_errors(), true);
  }
  if (!file.lexed()) return;

  state.positions = build_position_index(source, all_token_spans(file));
  state.file = file;

  if (!file.parse_errors().empty()) {
    state.diagnostics = error_diagnostics(source, file.parse_errors(), false);
  }
  const syntax::ExprTree* tree = file.tree();
  if (tree == nullptr) return;

  walk_program(state, uri, *tree, format::source_kind_from_extension(kind));
  encode_semantic_tokens(state.semantic_tokens);
}

DocumentState& fresh_state(Analyzer& analyzer, std::string_view uri) {
  auto [at, inserted] = analyzer.documents.insert_or_assign(std::string(uri), document_state_new());
  return at->second;
}

std::string lossy(std::string_view text) {
  return valid_utf8(text) ? std::string(text) : utf8_lossy(text);
}

}  // namespace

size_t ReferenceKeyHash::operator()(const ReferenceKeyView& key) const {
  const size_t name = std::hash<std::string_view>{}(key.name);
  const size_t scope = std::hash<std::string_view>{}(key.scope);
  return name ^ (scope + 0x9e3779b97f4a7c15ULL + (name << 6) + (name >> 2));
}

std::string_view DocumentState::source_text() const {
  return file ? file->text() : std::string_view();
}

DocumentState document_state_new() { return DocumentState{}; }

std::optional<DocumentState> documents_insert(DocumentMap& documents, std::string uri,
                                              DocumentState state) {
  auto at = documents.find(uri);
  if (at == documents.end()) {
    documents.emplace(std::move(uri), std::move(state));
    return std::nullopt;
  }
  return std::exchange(at->second, std::move(state));
}

const DocumentState* documents_get(const DocumentMap& documents, std::string_view uri) {
  auto at = documents.find(uri);
  return at == documents.end() ? nullptr : &at->second;
}

DocumentState* documents_get(DocumentMap& documents, std::string_view uri) {
  auto at = documents.find(uri);
  return at == documents.end() ? nullptr : &at->second;
}

std::optional<FunctionSignature> signatures_insert(SignatureMap& signatures, std::string name,
                                                   FunctionSignature signature) {
  auto at = signatures.find(name);
  if (at == signatures.end()) {
    signatures.emplace(std::move(name), std::move(signature));
    return std::nullopt;
  }
  return std::exchange(at->second, std::move(signature));
}

void load_builtin_signatures(Analyzer& analyzer) {
  DocumentState state = document_state_new();
  state.signatures = builtin_signatures();
  documents_insert(analyzer.documents, std::string(kSystemUri), std::move(state));
}

Analyzer analyzer_new() {
  Analyzer analyzer;
  load_builtin_signatures(analyzer);
  return analyzer;
}

std::filesystem::path library_root() {
  if (const char* value = std::getenv("TARNPATH"); value != nullptr && valid_utf8(value)) {
    return std::filesystem::path(value);
  }
  if (std::optional<std::filesystem::path> home = home_dir()) return *home / "tarn";
  return std::filesystem::path(".") / "tarn";
}

std::filesystem::path library_root(const Analyzer& analyzer) {
  return analyzer.library_root_override ? *analyzer.library_root_override : library_root();
}

bool analyzable_kind(std::string_view kind) { return kind == "orm" || kind == "bri"; }

bool analyzer_parse(Analyzer& analyzer, std::string_view uri, std::string_view kind,
                    std::string text) {
  if (!analyzable_kind(kind)) return false;
  DocumentState& state = fresh_state(analyzer, uri);
  analyze_text(state, uri, kind, std::move(text));
  return true;
}

FileAnalysis analyze_file_apart(std::string_view uri, std::string_view kind,
                                const std::filesystem::path& path) {
  FileAnalysis analysis;
  std::string text;
  if (const std::error_code error = fs::read_file(path, text)) {
    // A file that is not there is no failure: the document simply has no text yet.
    if (error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
      analysis.read_error = os_error_message(error.value());
    }
    return analysis;
  }
  if (!valid_utf8(text)) {
    analysis.read_error = "stream did not contain valid UTF-8";
    return analysis;
  }
  analyze_text(analysis.state, uri, kind, std::move(text));
  return analysis;
}

void store_file_analysis(Analyzer& analyzer, std::string uri, FileAnalysis analysis) {
  if (analysis.read_error) {
    log::error(kLogTarget, "Failed to read file: {}", *analysis.read_error);
  }
  documents_insert(analyzer.documents, std::move(uri), std::move(analysis.state));
}

bool analyze_file(Analyzer& analyzer, std::string_view uri, std::string_view kind,
                  const std::filesystem::path& path) {
  if (!analyzable_kind(kind)) return false;
  store_file_analysis(analyzer, std::string(uri), analyze_file_apart(uri, kind, path));
  return true;
}

std::string format_parse_error(const syntax::ParseError& error) {
  return syntax::parse_error_reason_display(error);
}

nlohmann::ordered_json position_json(Position position) {
  return {{"line", position.line}, {"character", position.character}};
}

nlohmann::ordered_json range_json(const Range& range) {
  return {{"start", position_json(range.start)}, {"end", position_json(range.end)}};
}

nlohmann::ordered_json location_json(const Location& location) {
  return {{"uri", lossy(location.uri)}, {"range", range_json(location.range)}};
}

nlohmann::ordered_json diagnostic_json(const Diagnostic& diagnostic) {
  nlohmann::ordered_json out;
  out["range"] = range_json(diagnostic.range);
  if (diagnostic.severity) out["severity"] = *diagnostic.severity;
  out["message"] = lossy(diagnostic.message);
  return out;
}

nlohmann::ordered_json symbol_information_json(const SymbolDefinition& symbol) {
  nlohmann::ordered_json out;
  out["name"] = lossy(symbol.name);
  out["kind"] = symbol.kind;
  out["location"] = location_json(symbol.location);
  if (symbol.container_name) out["containerName"] = lossy(*symbol.container_name);
  return out;
}

nlohmann::ordered_json signature_information_json(const FunctionSignature& signature) {
  nlohmann::ordered_json parameters = nlohmann::ordered_json::array();
  for (const ParamInfo& param : signature.parameters) {
    parameters.push_back({{"label", lossy(param.label)}});
  }
  nlohmann::ordered_json out;
  out["label"] = lossy(signature.label);
  out["parameters"] = std::move(parameters);
  return out;
}

nlohmann::ordered_json semantic_tokens_data_json(const std::vector<SemanticToken>& tokens) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const SemanticToken& token : tokens) {
    data.push_back(token.line);
    data.push_back(token.character);
    data.push_back(token.length);
    data.push_back(token.token_type);
    data.push_back(token.token_modifiers);
  }
  return data;
}

}  // namespace tarn::server
