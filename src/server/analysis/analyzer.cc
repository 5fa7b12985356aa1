#include "server/analysis/analyzer.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <numeric>
#include <utility>

#include "server/analysis/builtins.h"
#include "server/analysis/table_builder.h"
#include "server/analysis/walk.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/utf8.h"
#include "syntax/parsed_file.h"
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

// One diagnostic per error. A parser error says what it is: its custom message, or "found X
// expected Y".
std::vector<Diagnostic> error_diagnostics(const syntax::LineIndex& lines,
                                          std::span<const syntax::ParseError> errors,
                                          bool lexer, PositionEncoding encoding) {
  std::vector<Diagnostic> diagnostics;
  diagnostics.reserve(errors.size());
  for (const syntax::ParseError& error : errors) {
    Range range = span_to_line_col(lines, error.span.start, error.span.end, encoding);
    if (range.end < range.start) range.end = range.start;
    diagnostics.push_back(Diagnostic{
        range, std::nullopt,
        lexer ? std::string("Unrecognized token") : syntax::parse_error_reason_display(error)});
  }
  return diagnostics;
}

// Fills a fresh state from `text`, its positions counted in `encoding`.
void analyze_text(DocumentState& state, syntax::Syntax syntax, std::string text,
                  PositionEncoding encoding) {
  if (is_blank(text)) return;
  // The parse keeps a text of its own, given up with the tokens and the tree once the walk is
  // done; the state keeps this one.
  const syntax::ParsedFile file = syntax::parse_file(syntax, text);
  const syntax::LineIndex& lines = file.lines();

  if (!file.lex_errors().empty()) {
    state.diagnostics = error_diagnostics(lines, file.lex_errors(), true, encoding);
  }
  if (!file.lexed()) return;

  const PositionIndex index = build_position_index(lines, file.all_token_spans(), encoding);
  state.positions = DocumentText(std::move(text), index);

  if (!file.parse_errors().empty()) {
    state.diagnostics = error_diagnostics(lines, file.parse_errors(), false, encoding);
  }
  const syntax::ExprTree* tree = file.tree();
  if (tree == nullptr) return;

  walk_program(state, index, *tree, syntax);
  encode_semantic_tokens(state.semantic_tokens);
  // The list stays as long as the document: no room to grow.
  state.semantic_tokens.shrink_to_fit();
}

DocumentState& fresh_state(Analyzer& analyzer, std::string_view uri) {
  auto [at, inserted] = analyzer.documents.insert_or_assign(std::string(uri), DocumentState{});
  return at->second;
}

// Replaces the state of "file:///system" by one holding only the built-in signatures.
void load_builtin_signatures(Analyzer& analyzer) {
  DocumentState state;
  TableBuilder tables;
  std::vector<NameId> parameters;
  for (const auto& [name, parameter_names] : builtin_signatures()) {
    parameters.clear();
    for (const std::string& parameter : parameter_names) parameters.push_back(tables.name(parameter));
    tables.signature(tables.name(name), parameters);
  }
  tables.finish(state, syntax::punctuation_of(syntax::Syntax::Ormel));
  analyzer.documents.insert_or_assign(std::string(kSystemUri), std::move(state));
}

}  // namespace

NameTable NameTable::of(std::span<const std::string_view> names, std::vector<NameId>& ids) {
  std::vector<uint32_t> order(names.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
  NameTable table;
  size_t bytes = 0;
  for (const std::string_view name : names) bytes += name.size();
  table.text_.reserve(bytes);
  table.starts_.reserve(names.size() + 1);
  ids.assign(names.size(), kNoName);
  for (const uint32_t i : order) {
    const bool repeat = table.size() > 0 && table[static_cast<NameId>(table.size() - 1)] == names[i];
    if (!repeat) {
      table.text_ += names[i];
      table.starts_.push_back(static_cast<uint32_t>(table.text_.size()));
    }
    ids[i] = static_cast<NameId>(table.size() - 1);
  }
  if (table.size() > 0) {
    table.slots_.assign(std::bit_ceil(2 * table.size()), kNoName);
    const size_t mask = table.slots_.size() - 1;
    for (NameId id = 0; id < table.size(); ++id) {
      size_t slot = NameKey(table[id]).hash & mask;
      while (table.slots_[slot] != kNoName) slot = (slot + 1) & mask;
      table.slots_[slot] = id;
    }
  }
  return table;
}

std::optional<NameId> NameTable::find(const NameKey& name) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  for (size_t slot = name.hash & mask; slots_[slot] != kNoName; slot = (slot + 1) & mask) {
    if ((*this)[slots_[slot]] == name.text) return slots_[slot];
  }
  return std::nullopt;
}

namespace {

// The row of `name` in a table with one row per name, by its place in the name's rows.
template <typename Row>
const Row* row_of(const DocumentState& state, const std::vector<Row>& rows,
                  uint32_t DocumentState::NameRows::*row, const NameKey& name) {
  const std::optional<NameId> id = state.names.find(name);
  if (!id) return nullptr;
  const uint32_t at = state.name_rows[*id].*row;
  return at == DocumentState::NameRows::kNoRow ? nullptr : &rows[at];
}

}  // namespace

const Definition* find_definition(const DocumentState& state, const NameKey& name) {
  return row_of(state, state.definitions, &DocumentState::NameRows::definition, name);
}

SymbolDefinition symbol_definition(std::string_view uri, const DocumentState& state,
                                   const Definition& definition) {
  SymbolDefinition symbol{std::string(state.names[definition.name]), definition.kind,
                          Location{std::string(uri), state.positions.range(definition.span)},
                          std::nullopt};
  if (definition.container != kNoName) {
    symbol.container_name = std::string(state.names[definition.container]);
  }
  return symbol;
}

const Signature* find_signature(const DocumentState& state, const NameKey& name) {
  return row_of(state, state.signatures, &DocumentState::NameRows::signature, name);
}

FunctionSignature function_signature(const DocumentState& state, const Signature& signature) {
  FunctionSignature out{std::string(signature_label(state, signature)), {}};
  out.parameters.reserve(signature.parameter_count);
  for (uint32_t i = 0; i < signature.parameter_count; ++i) {
    const NameId parameter = state.signature_parameters[signature.first_parameter + i];
    out.parameters.push_back(ParamInfo{std::string(state.names[parameter])});
  }
  return out;
}

std::string_view signature_label(const DocumentState& state, const Signature& signature) {
  return std::string_view(state.signature_labels)
      .substr(signature.label_start, signature.label_end - signature.label_start);
}

std::optional<FunctionSignature> signature_of(const DocumentState& state, const NameKey& name) {
  const Signature* signature = find_signature(state, name);
  if (signature == nullptr) return std::nullopt;
  return function_signature(state, *signature);
}

const CallSite* find_call(const DocumentState& state, uint32_t offset) {
  const auto at = std::lower_bound(
      state.calls.begin(), state.calls.end(), offset,
      [](const CallSite& site, uint32_t wanted) { return site.offset < wanted; });
  return at != state.calls.end() && at->offset == offset ? &*at : nullptr;
}

std::span<const TextSpan> references_get(const DocumentState& state, const NameKey& name,
                                         const NameKey& scope) {
  const std::optional<NameId> name_id = state.names.find(name);
  const std::optional<NameId> scope_id = state.names.find(scope);
  if (!name_id || !scope_id) return {};
  const std::pair key(*name_id, *scope_id);
  const auto at = std::lower_bound(
      state.references.begin(), state.references.end(), key,
      [](const ReferenceGroup& group, std::pair<NameId, NameId> wanted) {
        return std::pair(group.name, group.scope) < wanted;
      });
  if (at == state.references.end() || std::pair(at->name, at->scope) != key) return {};
  return std::span<const TextSpan>(state.reference_spans).subspan(at->first, at->count);
}

std::span<const CallEdge> calls_from(const DocumentState& state, const NameKey& caller) {
  const std::optional<NameId> id = state.names.find(caller);
  if (!id) return {};
  const auto [first, last] = std::equal_range(
      state.call_graph.begin(), state.call_graph.end(), CallEdge{*id, kNoName, {}},
      [](const CallEdge& a, const CallEdge& b) { return a.caller < b.caller; });
  return std::span<const CallEdge>(first, last);
}

const DocumentState* documents_get(const DocumentMap& documents, std::string_view uri) {
  auto at = documents.find(uri);
  return at == documents.end() ? nullptr : &at->second;
}

DocumentState* documents_get(DocumentMap& documents, std::string_view uri) {
  auto at = documents.find(uri);
  return at == documents.end() ? nullptr : &at->second;
}

Analyzer analyzer_new() {
  Analyzer analyzer;
  load_builtin_signatures(analyzer);
  return analyzer;
}

void analyzer_parse(Analyzer& analyzer, std::string_view uri, syntax::Syntax syntax,
                    std::string text) {
  DocumentState& state = fresh_state(analyzer, uri);
  analyze_text(state, syntax, std::move(text), analyzer.position_encoding);
}

FileAnalysis analyze_file_apart(syntax::Syntax syntax, const std::filesystem::path& path,
                                PositionEncoding encoding) {
  using Kind = syntax::SourceFileError::Kind;
  FileAnalysis analysis;
  syntax::SourceFileError error;
  std::optional<std::string> text = syntax::read_source_file(path, nullptr, &error);
  if (text) {
    analysis.state.emplace();
    analyze_text(*analysis.state, syntax, std::move(*text), encoding);
    return analysis;
  }
  if (error.kind != Kind::NotRegular) analysis.state.emplace();
  switch (error.kind) {
    case Kind::System:
      // A file that is not there is no failure: the document simply has no text yet.
      if (error.code != ENOENT && error.code != ENOTDIR) {
        analysis.read_error = os_error_message(error.code);
        analysis.read_errno = error.code;
      }
      break;
    case Kind::TooLarge:
      analysis.read_error = display_path(path) + " is too large";
      break;
    case Kind::NotUtf8:
      analysis.read_error = "stream did not contain valid UTF-8";
      break;
    case Kind::NotRegular:
      analysis.read_error = display_path(path) + " is not a regular file";
      break;
  }
  return analysis;
}

void store_file_analysis(Analyzer& analyzer, std::string uri, FileAnalysis analysis) {
  if (analysis.read_error) {
    log::error(kLogTarget, "Failed to read file: {}", *analysis.read_error);
  }
  if (analysis.state) {
    analyzer.documents.insert_or_assign(std::move(uri), std::move(*analysis.state));
  }
}

void analyze_file(Analyzer& analyzer, std::string_view uri, syntax::Syntax syntax,
                  const std::filesystem::path& path) {
  store_file_analysis(analyzer, std::string(uri),
                      analyze_file_apart(syntax, path, analyzer.position_encoding));
}

}  // namespace tarn::server
