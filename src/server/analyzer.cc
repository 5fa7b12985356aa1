/*
 * Turns one document's text into a stored DocumentState and answers lookups against it.
 * analyzer_parse and analyze_file both reach analyze_text, which parses, turns lex or parse errors
 * into diagnostics, builds the position index, walks the tree and encodes its semantic tokens.
 * Each state's NameTable maps a name to an id, and most lookups go from name to id, then to a row
 * or a sorted table, by binary search. The analyzer starts with the built-in signatures stored
 * under kSystemUri, and the *_json functions render results for the protocol, with strings made
 * valid UTF-8 first.
 */
#include "server/analyzer.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <numeric>
#include <system_error>
#include <utility>

#include "format/format.h"
#include "server/builtins.h"
#include "server/table_builder.h"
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
  // Empty text is blank, as is text made only of whitespace; the first byte that starts no
  // whitespace makes it not blank.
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
    // Both lists are taken to be in source order; a comment that starts where a token starts goes
    // after the token.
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
  // Error i's start and end come back as positions 2*i and 2*i+1.
  const std::vector<Position> positions = positions_of_offsets(text, offsets);
  std::vector<Diagnostic> diagnostics;
  diagnostics.reserve(errors.size());
  for (size_t i = 0; i < errors.size(); ++i) {
    Range range{positions[2 * i], positions[2 * i + 1]};
    // A span whose end lies before its start becomes an empty range at the start.
    if (range.end < range.start) range.end = range.start;
    diagnostics.push_back(Diagnostic{
        range, std::nullopt, lexer ? std::string("Unrecognized token") : format_parse_error(errors[i])});
  }
  return diagnostics;
}

// Fills a fresh state from `text`.
void analyze_text(DocumentState& state, std::string_view kind, std::string text) {
  // A blank text leaves the state fresh: no diagnostics, no positions, no tokens.
  if (is_blank(text)) return;
  // Any kind but "orm" is read as Brisel, so callers check analyzable_kind first.
  const syntax::Syntax syntax = kind == "orm" ? syntax::Syntax::Ormel : syntax::Syntax::Brisel;
  // The parse keeps a text of its own, given up with the tokens and the tree once the walk is
  // done; the state keeps this one.
  const syntax::ParsedFile file = syntax::parse_file(syntax, text);
  const std::string_view source = file.text();

  // These diagnostics stand only if the parse reports none of its own: parse errors below replace
  // them.
  if (!file.lex_errors().empty()) {
    state.diagnostics = error_diagnostics(source, file.lex_errors(), true);
  }
  // Without a lex there are no tokens to index, so the state keeps only the lex diagnostics.
  if (!file.lexed()) return;

  const PositionIndex index = build_position_index(source, all_token_spans(file));
  // Stored before the walk, because walk_program turns spans into ranges through state.positions.
  state.positions = DocumentText(std::move(text), index);

  if (!file.parse_errors().empty()) {
    state.diagnostics = error_diagnostics(source, file.parse_errors(), false);
  }
  const syntax::ExprTree* tree = file.tree();
  // A parse with no tree still keeps its diagnostics and positions.
  if (tree == nullptr) return;

  walk_program(state, index, *tree, format::source_kind_from_extension(kind));
  encode_semantic_tokens(state.semantic_tokens);
  // The list stays as long as the document: no room to grow.
  state.semantic_tokens.shrink_to_fit();
}

DocumentState& fresh_state(Analyzer& analyzer, std::string_view uri) {
  // Any earlier state of this URI is replaced by an empty one before the text is analysed.
  auto [at, inserted] = analyzer.documents.insert_or_assign(std::string(uri), document_state_new());
  return at->second;
}

std::string lossy(std::string_view text) {
  return valid_utf8(text) ? std::string(text) : utf8_lossy(text);
}

}  // namespace

NameTable NameTable::of(std::span<const std::string_view> names, std::vector<NameId>& ids) {
  // Ids are assigned in sorted name order, so equal names meet side by side and share one id.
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
    // Example: names {"b","a","b"} sort to order {1,0,2}; "a" gets id 0, "b" id 1, and the second
    // "b" repeats it, so ids becomes {1,0,1}.
    const bool repeat = table.size() > 0 && table[static_cast<NameId>(table.size() - 1)] == names[i];
    if (!repeat) {
      table.text_ += names[i];
      table.starts_.push_back(static_cast<uint32_t>(table.text_.size()));
    }
    ids[i] = static_cast<NameId>(table.size() - 1);
  }
  if (table.size() > 0) {
    // At least twice as many slots as names, a power of two, so the mask replaces a modulo and at
    // least half the slots stay empty, which ends every probe. Example: 3 names give 8 slots and
    // mask 7.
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
  // A table with no names has no slots and finds nothing.
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  // The probe follows the insertion path from the name's hash and stops at the first empty slot:
  // the name would have been placed before it.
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
  // The member pointer picks which column of the name's rows to read; kNoRow means the name has no
  // row in that table.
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
  // A definition with no container leaves container_name empty.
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
    // A signature's parameters are a run of parameter_count ids in signature_parameters, starting
    // at first_parameter.
    const NameId parameter = state.signature_parameters[signature.first_parameter + i];
    out.parameters.push_back(ParamInfo{std::string(state.names[parameter])});
  }
  return out;
}

std::string_view signature_label(const DocumentState& state, const Signature& signature) {
  // Labels share one string; each signature holds its own half-open slice of it.
  return std::string_view(state.signature_labels)
      .substr(signature.label_start, signature.label_end - signature.label_start);
}

std::optional<FunctionSignature> signature_of(const DocumentState& state, const NameKey& name) {
  const Signature* signature = find_signature(state, name);
  if (signature == nullptr) return std::nullopt;
  return function_signature(state, *signature);
}

const CallSite* find_call(const DocumentState& state, uint32_t offset) {
  // state.calls must be sorted by offset; only a site at exactly `offset` matches, not one that
  // covers it.
  const auto at = std::lower_bound(
      state.calls.begin(), state.calls.end(), offset,
      [](const CallSite& site, uint32_t wanted) { return site.offset < wanted; });
  return at != state.calls.end() && at->offset == offset ? &*at : nullptr;
}

std::span<const TextSpan> references_get(const DocumentState& state, const NameKey& name,
                                         const NameKey& scope) {
  const std::optional<NameId> name_id = state.names.find(name);
  const std::optional<NameId> scope_id = state.names.find(scope);
  // A name or scope never seen in this document has no references.
  if (!name_id || !scope_id) return {};
  const std::pair key(*name_id, *scope_id);
  // Groups are sorted by name, then scope; each one points to a run of count spans starting at
  // first in reference_spans.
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
  // The graph is sorted by caller alone, so equal_range on the caller gives all of its edges.
  // Example: edges with callers {0,2,2,5} and caller id 2 give the middle two.
  const auto [first, last] = std::equal_range(
      state.call_graph.begin(), state.call_graph.end(), CallEdge{*id, kNoName, {}},
      [](const CallEdge& a, const CallEdge& b) { return a.caller < b.caller; });
  return std::span<const CallEdge>(first, last);
}

DocumentState document_state_new() { return DocumentState{}; }

std::optional<DocumentState> documents_insert(DocumentMap& documents, std::string uri,
                                              DocumentState state) {
  auto at = documents.find(uri);
  if (at == documents.end()) {
    documents.emplace(std::move(uri), std::move(state));
    return std::nullopt;
  }
  // A replaced state is handed back to the caller; a new URI gives nothing back.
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

void load_builtin_signatures(Analyzer& analyzer) {
  DocumentState state = document_state_new();
  TableBuilder tables;
  std::vector<NameId> parameters;
  for (const auto& [name, signature] : builtin_signatures()) {
    parameters.clear();
    for (const ParamInfo& parameter : signature.parameters) {
      // Names go through the builder so that equal labels share one id in the built-in state.
      parameters.push_back(tables.name(parameter.label));
    }
    tables.signature(tables.name(name), parameters);
  }
  tables.finish(state, false);
  documents_insert(analyzer.documents, std::string(kSystemUri), std::move(state));
}

Analyzer analyzer_new() {
  Analyzer analyzer;
  load_builtin_signatures(analyzer);
  return analyzer;
}

std::filesystem::path library_root() {
  // A TARNPATH that is not valid UTF-8 is passed over as if unset.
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
  // An unknown kind is refused before any state is touched, so the document map stays as it was.
  if (!analyzable_kind(kind)) return false;
  DocumentState& state = fresh_state(analyzer, uri);
  analyze_text(state, kind, std::move(text));
  return true;
}

FileAnalysis analyze_file_apart(std::string_view kind, const std::filesystem::path& path) {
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
    // Text that is not UTF-8 is never parsed; the analysis keeps only this message.
    analysis.read_error = "stream did not contain valid UTF-8";
    return analysis;
  }
  analyze_text(analysis.state, kind, std::move(text));
  return analysis;
}

void store_file_analysis(Analyzer& analyzer, std::string uri, FileAnalysis analysis) {
  // A read error is logged, yet the state, empty in that case, is still stored and replaces any
  // earlier one.
  if (analysis.read_error) {
    log::error(kLogTarget, "Failed to read file: {}", *analysis.read_error);
  }
  documents_insert(analyzer.documents, std::move(uri), std::move(analysis.state));
}

bool analyze_file(Analyzer& analyzer, std::string_view uri, std::string_view kind,
                  const std::filesystem::path& path) {
  if (!analyzable_kind(kind)) return false;
  store_file_analysis(analyzer, std::string(uri), analyze_file_apart(kind, path));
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
  // Every string passes through lossy, so the JSON holds only valid UTF-8.
  return {{"uri", lossy(location.uri)}, {"range", range_json(location.range)}};
}

nlohmann::ordered_json diagnostic_json(const Diagnostic& diagnostic) {
  nlohmann::ordered_json out;
  out["range"] = range_json(diagnostic.range);
  // Severity is written only when set, and left out otherwise.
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
  // Five integers a token, flat, in the order the protocol reads them; after
  // encode_semantic_tokens, line and character are deltas.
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
