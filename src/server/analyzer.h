// What the language server knows: one Analyzer holding a DocumentState per document URI.
//
//   Analyzer analyzer = analyzer_new();                    // "file:///system" with the built-ins
//   analyzer_parse(analyzer, uri, "orm", text);             // replaces the document's state
//   const DocumentState* state = documents_get(analyzer.documents, uri);
//
// Every handler answers from these tables; analyzer_parse (and analyze_file, which reads the
// text from disk first) is their only writer. Nothing here locks: callers hold the server's
// reader-writer lock around every use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/positions.h"
#include "syntax/parse_error.h"
#include "syntax/parsed_file.h"

namespace tarn::server {

// The pseudo-document that carries the built-in signatures.
inline constexpr std::string_view kSystemUri = "file:///system";
// The caller under which the call graph lists calls made outside any function.
inline constexpr std::string_view kTopLevelCaller = "__top_level__";

// Symbol kinds of the protocol that definitions use.
namespace symbol_kind {
inline constexpr int Function = 12;
inline constexpr int Variable = 13;
inline constexpr int String = 15;
inline constexpr int Number = 16;
inline constexpr int Boolean = 17;
inline constexpr int Null = 21;
}  // namespace symbol_kind

namespace severity {
inline constexpr int Error = 1;
inline constexpr int Warning = 2;
}  // namespace severity

struct Location {
  std::string uri;
  Range range;
  friend bool operator==(const Location&, const Location&) = default;
};

// Lexer and parser diagnostics carry no severity; the walker's errors and warnings do.
struct Diagnostic {
  Range range;
  std::optional<int> severity;
  std::string message;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// The protocol's SymbolInformation as the analyzer fills it.
struct SymbolDefinition {
  std::string name;
  int kind = symbol_kind::Variable;
  Location location;
  std::optional<std::string> container_name;  // the enclosing function; none at top level
  friend bool operator==(const SymbolDefinition&, const SymbolDefinition&) = default;
};

// The protocol's ParameterInformation with a plain-text label.
struct ParamInfo {
  std::string label;
  friend bool operator==(const ParamInfo&, const ParamInfo&) = default;
};

// The protocol's SignatureInformation: a label such as "each(f, collection)" and its parameters.
struct FunctionSignature {
  std::string label;
  std::vector<ParamInfo> parameters;
  friend bool operator==(const FunctionSignature&, const FunctionSignature&) = default;
};

// Where signature help is offered: a call's callee and the index of the argument there.
struct CallSite {
  std::string callee;
  uint32_t argument_index = 0;
  friend bool operator==(const CallSite&, const CallSite&) = default;
};

// One call made from a function's body: the callee and where the callee expression stands.
struct CallEdge {
  std::string callee;
  Range range;
  friend bool operator==(const CallEdge&, const CallEdge&) = default;
};

// Five numbers per token. While the walker fills the list they are absolute (line,
// character); once the analysis ends they are the protocol's relative encoding (delta line,
// delta start).
struct SemanticToken {
  uint32_t line = 0;
  uint32_t character = 0;
  uint32_t length = 0;
  uint32_t token_type = 0;
  uint32_t token_modifiers = 0;
  friend bool operator==(const SemanticToken&, const SemanticToken&) = default;
};

// References are grouped by name and by the function scope they occur in ("" at top level and
// for every name starting with ".").
struct ReferenceKey {
  std::string name;
  std::string scope;
  friend bool operator==(const ReferenceKey&, const ReferenceKey&) = default;
};

// Hashes that let maps keyed by std::string be searched with a std::string_view.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
// A key of the references map as two views, for lookups that need not copy the texts.
struct ReferenceKeyView {
  std::string_view name;
  std::string_view scope;
};
struct ReferenceKeyHash {
  using is_transparent = void;
  size_t operator()(const ReferenceKey& key) const { return (*this)(ReferenceKeyView{key.name, key.scope}); }
  size_t operator()(const ReferenceKeyView& key) const;
};
struct ReferenceKeyEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::string_view(a.name) == std::string_view(b.name) &&
           std::string_view(a.scope) == std::string_view(b.scope);
  }
};

template <typename Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

using DefinitionMap = StringMap<SymbolDefinition>;
using FunctionRangeMap = StringMap<Range>;
using SignatureMap = StringMap<FunctionSignature>;
using CallMap = std::unordered_map<uint32_t, CallSite>;
using ReferenceMap =
    std::unordered_map<ReferenceKey, std::vector<Range>, ReferenceKeyHash, ReferenceKeyEqual>;
using CallGraph = StringMap<std::vector<CallEdge>>;

// The result of the last analysis of one document.
struct DocumentState {
  // Lexer and parser errors, then the walker's errors and warnings, in the order made.
  std::vector<Diagnostic> diagnostics;
  // The analysed text with its tokens and tree; absent when the analysis stopped before
  // storing it (no text, a blank text, a text that did not lex).
  std::optional<syntax::ParsedFile> file;
  PositionIndex positions;
  std::vector<SemanticToken> semantic_tokens;
  DefinitionMap definitions;          // one per name; a later definition replaces
  FunctionRangeMap function_ranges;   // name -> range of the function literal assigned to it
  FunctionRangeMap lambda_ranges;     // LAMBDA_start_end -> range of a literal outside any function
  SignatureMap signatures;            // every function literal, named or anonymous
  CallMap calls;                      // byte offset -> call site
  ReferenceMap references;            // (name, scope) -> every occurrence
  CallGraph call_graph;               // caller -> calls made from its body

  // The analysed text; empty when none was stored.
  std::string_view source_text() const;
};

using DocumentMap = StringMap<DocumentState>;

struct Analyzer {
  // The workspace folder of initialize; empty before.
  std::optional<std::filesystem::path> project_root;
  // Replaces library_root() when set (tests).
  std::optional<std::filesystem::path> library_root_override;
  // Keyed by normalised URI text.
  DocumentMap documents;
  // The project manifest's dependencies: name -> version.
  StringMap<std::string> dependencies;
};

// A new Analyzer holding only "file:///system" with the 272 built-in signatures.
Analyzer analyzer_new();

DocumentState document_state_new();

// Stores `state` under `uri`; returns the state it replaced.
std::optional<DocumentState> documents_insert(DocumentMap& documents, std::string uri,
                                              DocumentState state);
const DocumentState* documents_get(const DocumentMap& documents, std::string_view uri);
DocumentState* documents_get(DocumentMap& documents, std::string_view uri);

// Stores `signature` under `name`; returns the signature it replaced.
std::optional<FunctionSignature> signatures_insert(SignatureMap& signatures, std::string name,
                                                   FunctionSignature signature);

// Replaces the state of "file:///system" by one holding only the built-in signatures.
void load_builtin_signatures(Analyzer& analyzer);

// The folder of installed packages: $TARNPATH when set (and valid UTF-8), else
// $HOME/tarn (home from the password database when HOME is unset), else ./tarn.
std::filesystem::path library_root();
// The override when the analyzer has one, else library_root().
std::filesystem::path library_root(const Analyzer& analyzer);

// The source kind texts analyse: "orm" (ormel) and "bri" (brisel).
bool analyzable_kind(std::string_view kind);

// Analyses `text` as the document `uri` of kind "orm" or "bri", replacing the document's state
// (with any other kind nothing happens and false is returned). The text is used as given, an
// empty one included: the disk is never read here.
bool analyzer_parse(Analyzer& analyzer, std::string_view uri, std::string_view kind,
                    std::string text);

// Reads the file at `path` and analyses its contents as the document `uri` (the workspace and
// dependency scans). The document's state is replaced first, so a file that does not exist
// leaves an empty state (nothing logged), and one that cannot be read or is not UTF-8 an empty
// state and the ERROR record "Failed to read file: {}". Any kind but "orm" and "bri" changes
// nothing and returns false.
bool analyze_file(Analyzer& analyzer, std::string_view uri, std::string_view kind,
                  const std::filesystem::path& path);

// What analyze_file makes of one file, made apart from any Analyzer so that the scans can
// analyse many files at once: the state to store, and the reason the file could not be read
// (then the state is empty).
struct FileAnalysis {
  DocumentState state;
  std::optional<std::string> read_error;
};
// Reads and analyses the file at `path` as the document `uri` of kind "orm" or "bri". Touches
// nothing shared: it may run on any thread.
FileAnalysis analyze_file_apart(std::string_view uri, std::string_view kind,
                                const std::filesystem::path& path);
// Stores the analysis under `uri` (replacing the document's state) and writes the ERROR record
// "Failed to read file: {}" when the file could not be read: analyze_file's second half.
void store_file_analysis(Analyzer& analyzer, std::string uri, FileAnalysis analysis);

// The message of one lexer or parser error: the custom message, or "found X expected Y".
std::string format_parse_error(const syntax::ParseError& error);

// The protocol's JSON forms, members in the protocol's order; texts that are not valid UTF-8
// have their bad bytes replaced, so that writing the JSON never fails.
nlohmann::ordered_json position_json(Position position);
nlohmann::ordered_json range_json(const Range& range);
nlohmann::ordered_json location_json(const Location& location);
nlohmann::ordered_json diagnostic_json(const Diagnostic& diagnostic);
nlohmann::ordered_json symbol_information_json(const SymbolDefinition& symbol);
nlohmann::ordered_json signature_information_json(const FunctionSignature& signature);
// The flat `data` list of semantic tokens.
nlohmann::ordered_json semantic_tokens_data_json(const std::vector<SemanticToken>& tokens);

}  // namespace tarn::server
