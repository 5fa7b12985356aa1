#include "server/analysis/analyzer.h"

#include <cerrno>
#include <utility>

#include "server/analysis/builtins.h"
#include "server/analysis/walk.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/utf8.h"
#include "syntax/source_file.h"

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

// One diagnostic per error. A parser error says what it is: its custom message, or "found X
// expected Y".
std::vector<Diagnostic> error_diagnostics(const syntax::LineIndex& lines,
                                          std::span<const syntax::ParseError> errors,
                                          bool lexer) {
  std::vector<Diagnostic> diagnostics;
  diagnostics.reserve(errors.size());
  for (const syntax::ParseError& error : errors) {
    Range range = span_to_line_col(lines, error.span.start, error.span.end);
    if (range.end < range.start) range.end = range.start;
    diagnostics.push_back(Diagnostic{
        range, std::nullopt,
        lexer ? std::string("Unrecognized token") : syntax::parse_error_reason_display(error)});
  }
  return diagnostics;
}

// Fills a fresh state from `text`.
void analyze_text(DocumentState& state, std::string_view uri, syntax::Syntax syntax,
                  std::string text) {
  if (is_blank(text)) return;
  syntax::ParsedFile file = syntax::parse_file(syntax, std::move(text));
  const syntax::LineIndex& lines = file.lines();

  if (!file.lex_errors().empty()) {
    state.diagnostics = error_diagnostics(lines, file.lex_errors(), true);
  }
  if (!file.lexed()) return;

  state.positions = build_position_index(lines, all_token_spans(file));
  state.file = file;

  if (!file.parse_errors().empty()) {
    state.diagnostics = error_diagnostics(lines, file.parse_errors(), false);
  }
  const syntax::ExprTree* tree = file.tree();
  if (tree == nullptr) return;

  walk_program(state, uri, *tree, syntax);
  encode_semantic_tokens(state.semantic_tokens);
}

DocumentState& fresh_state(Analyzer& analyzer, std::string_view uri) {
  auto [at, inserted] = analyzer.documents.insert_or_assign(std::string(uri), DocumentState{});
  return at->second;
}

// Replaces the state of "file:///system" by one holding only the built-in signatures.
void load_builtin_signatures(Analyzer& analyzer) {
  DocumentState state;
  state.signatures = builtin_signatures();
  analyzer.documents.insert_or_assign(std::string(kSystemUri), std::move(state));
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

Analyzer analyzer_new() {
  Analyzer analyzer;
  load_builtin_signatures(analyzer);
  return analyzer;
}

void analyzer_parse(Analyzer& analyzer, std::string_view uri, syntax::Syntax syntax,
                    std::string text) {
  DocumentState& state = fresh_state(analyzer, uri);
  analyze_text(state, uri, syntax, std::move(text));
}

void analyze_file(Analyzer& analyzer, std::string_view uri, syntax::Syntax syntax,
                  const std::filesystem::path& path) {
  using Kind = syntax::SourceFileError::Kind;
  syntax::SourceFileError error;
  std::optional<std::string> text = syntax::read_source_file(path, nullptr, &error);
  if (!text && error.kind == Kind::NotRegular) {
    log::error(kLogTarget, "Failed to read file: {} is not a regular file", display_path(path));
    return;
  }
  DocumentState& state = fresh_state(analyzer, uri);
  if (text) {
    analyze_text(state, uri, syntax, std::move(*text));
    return;
  }
  switch (error.kind) {
    case Kind::System:
      // A file that is not there is no failure: the document simply has no text yet.
      if (error.code != ENOENT && error.code != ENOTDIR) {
        log::error(kLogTarget, "Failed to read file: {}", os_error_message(error.code));
      }
      return;
    case Kind::TooLarge:
      log::error(kLogTarget, "Failed to read file: {} is too large", display_path(path));
      return;
    case Kind::NotUtf8:
      log::error(kLogTarget, "Failed to read file: {}", "stream did not contain valid UTF-8");
      return;
    case Kind::NotRegular: return;
  }
}

}  // namespace tarn::server
