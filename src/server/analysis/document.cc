/*
 * Builds a document's NameTable and answers the lookups that concern one DocumentState alone.
 * NameTable::of sorts the names and stores each distinct one once, so ids follow byte order. It
 * then fills an open-addressed hash index, which find probes linearly. Every lookup by name first
 * turns a NameKey into an id with find, then either follows name_rows to a row or binary-searches
 * a table sorted by id. A name the document never used fails at that first step and yields
 * nothing.
 */
#include "server/analysis/document.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <utility>

namespace tarn::server {

// Sorting indices rather than the names keeps each input's position, so ids can be written back
// into `ids` at the original index. Example: names {"b","a","b"} sort to order {1,0,2}: "a" gets
// id 0, the first "b" gets id 1, and the second "b" repeats the last stored name and also gets id
// 1, giving ids {1,0,1}.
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
    // Because names arrive sorted, equal names are adjacent, so comparing with the last stored
    // name is enough to store each distinct name once.
    const bool repeat = table.size() > 0 && table[static_cast<NameId>(table.size() - 1)] == names[i];
    if (!repeat) {
      table.text_ += names[i];
      // starts_ records each name's end, which is also the next name's start, so size() is
      // starts_.size() - 1.
      table.starts_.push_back(static_cast<uint32_t>(table.text_.size()));
    }
    ids[i] = static_cast<NameId>(table.size() - 1);
  }
  if (table.size() > 0) {
    // Twice the name count rounded up to a power of two keeps the index at most half full, so a
    // probe always meets a free slot, and it lets `& mask` replace a modulo. Three names give 8
    // slots and mask 7.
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
  // The probe follows the same sequence as insertion and stops at the first free slot; slots are
  // never cleared, so reaching a free one means the name was never inserted.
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
  // `row` selects which column of name_rows is read, so one helper serves both definitions and
  // signatures; kNoRow means the document uses the name but has no such row for it.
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
  // A top-level definition has container kNoName and leaves container_name empty.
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
    // A signature's parameters form one contiguous run of signature_parameters, so the i-th lies
    // at first_parameter + i.
    const NameId parameter = state.signature_parameters[signature.first_parameter + i];
    out.parameters.push_back(ParamInfo{std::string(state.names[parameter])});
  }
  return out;
}

std::string_view signature_label(const DocumentState& state, const Signature& signature) {
  // The label is a slice of the shared signature_labels string, so the returned view lasts only as
  // long as `state`.
  return std::string_view(state.signature_labels)
      .substr(signature.label_start, signature.label_end - signature.label_start);
}

std::optional<FunctionSignature> signature_of(const DocumentState& state, const NameKey& name) {
  const Signature* signature = find_signature(state, name);
  if (signature == nullptr) return std::nullopt;
  return function_signature(state, *signature);
}

const CallSite* find_call(const DocumentState& state, uint32_t offset) {
  // calls is sorted by offset, so a binary search finds the first site at or after `offset`; only
  // an exact match counts, and an offset between two sites finds nothing.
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
  // Both the name and the scope must be in this document's table; the pair is then compared
  // lexicographically, the order the references table is sorted by.
  const std::pair key(*name_id, *scope_id);
  const auto at = std::lower_bound(
      state.references.begin(), state.references.end(), key,
      [](const ReferenceGroup& group, std::pair<NameId, NameId> wanted) {
        return std::pair(group.name, group.scope) < wanted;
      });
  if (at == state.references.end() || std::pair(at->name, at->scope) != key) return {};
  // The group's occurrences are a run of reference_spans that begins at `first`.
  return std::span<const TextSpan>(state.reference_spans).subspan(at->first, at->count);
}

std::span<const CallEdge> calls_from(const DocumentState& state, const NameKey& caller) {
  const std::optional<NameId> id = state.names.find(caller);
  if (!id) return {};
  // Only the caller is compared, so equal_range returns every edge of that caller and ignores the
  // placeholder callee and span; the edges keep their stored order.
  const auto [first, last] = std::equal_range(
      state.call_graph.begin(), state.call_graph.end(), CallEdge{*id, kNoName, {}},
      [](const CallEdge& a, const CallEdge& b) { return a.caller < b.caller; });
  return std::span<const CallEdge>(first, last);
}

}  // namespace tarn::server
