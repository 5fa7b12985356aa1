// The tables of one analysed document: what the analysis of a text leaves behind, and the
// lookups that concern that document alone.
//
//   const Definition* d = find_definition(state, "f");
//   Range where = state.positions.range(d->span);
//
// Every table is a flat array sorted by its key; names are ids into the document's NameTable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/analysis/positions.h"

namespace tarn::server {

// The caller under which the call graph lists calls made outside any function.
inline constexpr std::string_view kTopLevelCaller = "__top_level__";

// What a definition binds: a function literal, a literal of one kind, or anything else (a
// variable).
enum class SymbolKind : uint8_t { Function, Variable, String, Number, Boolean, Null };

enum class Severity : uint8_t { Error, Warning };

struct Location {
  std::string uri;
  Range range;
  friend bool operator==(const Location&, const Location&) = default;
};

// Lexer and parser diagnostics carry no severity; the walker's errors and warnings do.
struct Diagnostic {
  Range range;
  std::optional<Severity> severity;
  std::string message;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// A name's definition: where it is and, inside a function, which one.
struct SymbolDefinition {
  std::string name;
  SymbolKind kind = SymbolKind::Variable;
  Location location;
  std::optional<std::string> container_name;  // the enclosing function; none at top level
  friend bool operator==(const SymbolDefinition&, const SymbolDefinition&) = default;
};

// One parameter of a signature: its name.
struct ParamInfo {
  std::string label;
  friend bool operator==(const ParamInfo&, const ParamInfo&) = default;
};

// A function's signature: a label such as "each(f, collection)" and its parameters.
struct FunctionSignature {
  std::string label;
  std::vector<ParamInfo> parameters;
  friend bool operator==(const FunctionSignature&, const FunctionSignature&) = default;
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

// A name starting with "." belongs to no function: its references are kept under the empty
// scope and looked up in every document.
inline bool starts_with_dot(std::string_view name) { return name.starts_with('.'); }

// Hashes that let maps keyed by std::string be searched with a std::string_view.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <typename Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

// A name of one document's tables: its place in the document's NameTable.
using NameId = uint32_t;
inline constexpr NameId kNoName = UINT32_MAX;

// A name to look up, with its hash worked out once for all the documents it is looked up in.
// Any text converts to one.
struct NameKey {
  std::string_view text;
  size_t hash;
  NameKey(std::string_view text) : text(text), hash(std::hash<std::string_view>{}(text)) {}
  NameKey(const std::string& text) : NameKey(std::string_view(text)) {}
  NameKey(const char* text) : NameKey(std::string_view(text)) {}
};

// The names one document's tables use, each stored once, in ascending byte order: ids compare
// as their names do, so a table sorted by id is sorted by name. A name is found by its hash.
class NameTable {
 public:
  // The table of `names` (any order, repeats allowed), and in `ids` the id each got.
  static NameTable of(std::span<const std::string_view> names, std::vector<NameId>& ids);

  std::string_view operator[](NameId id) const {
    return std::string_view(text_).substr(starts_[id], starts_[id + 1] - starts_[id]);
  }
  std::optional<NameId> find(const NameKey& name) const;
  size_t size() const { return starts_.size() - 1; }

 private:
  std::string text_;                   // the names one after another
  std::vector<uint32_t> starts_ = {0};  // where each name starts in text_, then the end
  // Open addressing: the ids by the hashes of their names, kNoName in a free slot. A power of
  // two at least twice the number of names; empty when there are none.
  std::vector<NameId> slots_;
};

// The tables' rows. Places are byte spans of the stored text (see DocumentText::range).

// The protocol's SymbolInformation as the walker fills it: the URI of its location is the
// document's own; the container is the enclosing function, none at top level.
struct Definition {
  NameId name = kNoName;
  NameId container = kNoName;
  SymbolKind kind = SymbolKind::Variable;
  TextSpan span;
  friend bool operator==(const Definition&, const Definition&) = default;
};

// The range of a function literal under the name it is known by.
struct NamedSpan {
  NameId name = kNoName;
  TextSpan span;
  friend bool operator==(const NamedSpan&, const NamedSpan&) = default;
};

// A function literal's signature: its parameters are signature_parameters[first_parameter,
// first_parameter + parameter_count), its label signature_labels[label_start, label_end).
struct Signature {
  NameId name = kNoName;
  uint32_t first_parameter = 0;
  uint32_t parameter_count = 0;
  uint32_t label_start = 0;
  uint32_t label_end = 0;
  friend bool operator==(const Signature&, const Signature&) = default;
};

// Where signature help is offered: a byte offset, the callee of the call there and the index of
// the argument.
struct CallSite {
  uint32_t offset = 0;
  NameId callee = kNoName;
  uint32_t argument_index = 0;
  friend bool operator==(const CallSite&, const CallSite&) = default;
};

// The occurrences of one name in one function scope ("" at top level and for every name
// starting with "."): reference_spans[first, first + count), in the order they were recorded.
struct ReferenceGroup {
  NameId name = kNoName;
  NameId scope = kNoName;
  uint32_t first = 0;
  uint32_t count = 0;
  friend bool operator==(const ReferenceGroup&, const ReferenceGroup&) = default;
};

// One call made from a function's body ("__top_level__" outside any function): the callee and
// where the callee expression stands.
struct CallEdge {
  NameId caller = kNoName;
  NameId callee = kNoName;
  TextSpan span;
  friend bool operator==(const CallEdge&, const CallEdge&) = default;
};

// The result of the last analysis of one document. Every table is a flat array sorted by its
// key, names are ids into `names`, and places are byte spans that `positions` turns into
// ranges: a document keeps a few bytes per byte of its text.
struct DocumentState {
  // Lexer and parser errors, then the walker's errors and warnings, in the order made.
  std::vector<Diagnostic> diagnostics;
  // The analysed text and its token boundaries; empty when the analysis stopped before storing
  // them (no text, a blank text, a text that did not lex).
  DocumentText positions;
  std::vector<SemanticToken> semantic_tokens;
  NameTable names;
  std::vector<Definition> definitions;       // by name, one per name: a later one replaced
  std::vector<NamedSpan> function_ranges;    // by name: the literal assigned to that name
  std::vector<NamedSpan> lambda_ranges;      // by LAMBDA_start_end: literals outside any function
  std::vector<Signature> signatures;         // by name: every function literal
  std::vector<NameId> signature_parameters;  // the parameters of the signatures
  std::string signature_labels;              // the labels of the signatures, one after another
  std::vector<CallSite> calls;               // by offset
  std::vector<ReferenceGroup> references;    // by (name, scope)
  std::vector<TextSpan> reference_spans;     // the occurrences of the groups
  std::vector<CallEdge> call_graph;          // by caller; each caller's calls in order
  // By name id: the row of the name's definition and of its signature (kNoRow for none).
  struct NameRows {
    static constexpr uint32_t kNoRow = UINT32_MAX;
    uint32_t definition = kNoRow;
    uint32_t signature = kNoRow;
  };
  std::vector<NameRows> name_rows;

  // The analysed text; empty when none was stored.
  std::string_view source_text() const { return positions.text(); }
};

// Lookups in one document's tables. A name the document does not use finds nothing.
const Definition* find_definition(const DocumentState& state, const NameKey& name);
// The definition as the protocol's SymbolInformation, located in the document `uri`.
SymbolDefinition symbol_definition(std::string_view uri, const DocumentState& state,
                                   const Definition& definition);
const Signature* find_signature(const DocumentState& state, const NameKey& name);
FunctionSignature function_signature(const DocumentState& state, const Signature& signature);
// The signature's label: its name, then its parameters between "(" and ")" joined by ", ", or
// in a brisel document between "[" and "]" joined by "; ".
std::string_view signature_label(const DocumentState& state, const Signature& signature);
std::optional<FunctionSignature> signature_of(const DocumentState& state, const NameKey& name);
const CallSite* find_call(const DocumentState& state, uint32_t offset);
// Every occurrence of (name, scope), in the order recorded; empty when there is none.
std::span<const TextSpan> references_get(const DocumentState& state, const NameKey& name,
                                         const NameKey& scope);
// The calls made from the body of `caller`, in order.
std::span<const CallEdge> calls_from(const DocumentState& state, const NameKey& caller);

}  // namespace tarn::server
