/*
 * Collects one document's rows while the analysis walks it, under builder-local name ids handed
 * out in order of first use; finish then moves them into a DocumentState. There every id is
 * renamed through the final NameTable and the tables are sorted by name. Signature parameters are
 * repacked and labels built, one call site is kept per offset, and references are laid out in
 * (name, scope) groups. finish takes the builder's vectors, so it comes after all recording.
 */
#include "server/analysis/table_builder.h"

#include <algorithm>
#include <numeric>

namespace tarn::server {

// slots[name] holds the row's index plus one, 0 meaning no row yet; a second row for the same name
// overwrites the first, so each name keeps its last row. E.g. put(3, a) then put(3, b): slots[3]
// == 1 and rows == {b}.
template <typename Row>
void TableBuilder::RowPerName<Row>::put(NameId name, const Row& row) {
  if (name >= slots.size()) slots.resize(name + 1, 0);
  if (slots[name] != 0) {
    rows[slots[name] - 1] = row;
    return;
  }
  rows.push_back(row);
  slots[name] = static_cast<uint32_t>(rows.size());
}

// Ids count up from 0 in order of first use; the same text always yields the id it got first.
NameId TableBuilder::name(std::string_view text) {
  if (const auto known = ids_.find(text); known != ids_.end()) return known->second;
  const NameId id = static_cast<NameId>(names_.size());
  // Map nodes stay in place, and so do the texts of their keys.
  names_.push_back(ids_.emplace(std::string(text), id).first->first);
  return id;
}

void TableBuilder::definition(const Definition& row) { definitions_.put(row.name, row); }
void TableBuilder::function_range(const NamedSpan& row) { function_ranges_.put(row.name, row); }
void TableBuilder::lambda_range(const NamedSpan& row) { lambda_ranges_.put(row.name, row); }

// Parameters go to one shared pool; the row keeps where its run starts and how long it is.
void TableBuilder::signature(NameId name, std::span<const NameId> parameters) {
  const auto first = static_cast<uint32_t>(signature_parameters_.size());
  signature_parameters_.insert(signature_parameters_.end(), parameters.begin(), parameters.end());
  signatures_.put(name, Signature{name, first, static_cast<uint32_t>(parameters.size())});
}

void TableBuilder::call_site(const CallSite& row) { calls_.push_back(row); }

// last_group_[name] caches the one-based group of this name's latest reference, so a run of
// references in one scope skips the map; the map, keyed by name in the high 32 bits and scope in
// the low, finds the group when the scope changes.
void TableBuilder::reference(NameId name, NameId scope, TextSpan span) {
  if (name >= last_group_.size()) last_group_.resize(name + 1, 0);
  uint32_t group = last_group_[name];
  if (group == 0 || groups_[group - 1].scope != scope) {
    const uint64_t key = (uint64_t{name} << 32) | scope;
    const auto [at, added] =
        reference_groups_.try_emplace(key, static_cast<uint32_t>(groups_.size()));
    if (added) groups_.push_back(ReferenceGroup{name, scope, 0, 0});
    group = at->second + 1;
    last_group_[name] = group;
  }
  // Only counts are kept here; where each group's spans start is settled in finish.
  ++groups_[group - 1].count;
  references_.emplace_back(group - 1, span);
}

void TableBuilder::call(const CallEdge& row) { call_graph_.push_back(row); }

namespace {

template <typename Row>
void sort_by_name(std::vector<Row>& rows) {
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
}

}  // namespace

void TableBuilder::finish(DocumentState& state, const syntax::Punctuation& punctuation) {
  std::vector<NameId> ids;
  // ids maps each builder id to its final id; renamed passes kNoName through unchanged.
  state.names = NameTable::of(names_, ids);
  auto renamed = [&ids](NameId id) { return id == kNoName ? kNoName : ids[id]; };

  state.definitions = std::move(definitions_.rows);
  for (Definition& row : state.definitions) {
    row.name = renamed(row.name);
    row.container = renamed(row.container);
  }
  sort_by_name(state.definitions);
  // name_rows is indexed by final id; each sorted definition writes its row index into its name's
  // entry.
  state.name_rows.assign(state.names.size(), DocumentState::NameRows());
  for (uint32_t row = 0; row < state.definitions.size(); ++row) {
    state.name_rows[state.definitions[row].name].definition = row;
  }

  for (auto [from, to] : {std::pair{&function_ranges_, &state.function_ranges},
                          std::pair{&lambda_ranges_, &state.lambda_ranges}}) {
    *to = std::move(from->rows);
    for (NamedSpan& row : *to) row.name = renamed(row.name);
    sort_by_name(*to);
  }

  // The parameters of replaced signatures are left behind.
  state.signatures = std::move(signatures_.rows);
  for (Signature& row : state.signatures) row.name = renamed(row.name);
  sort_by_name(state.signatures);
  for (uint32_t row = 0; row < state.signatures.size(); ++row) {
    state.name_rows[state.signatures[row].name].signature = row;
  }
  state.signature_parameters.clear();
  state.signature_parameters.reserve(signature_parameters_.size());
  state.signature_labels.clear();
  // Parameters are copied in sorted-signature order into a fresh pool; first_parameter is read
  // from the old pool before it is pointed at the new one. Each label is the name,
  // punctuation.open, the parameters joined by separator and a space, then punctuation.close, kept
  // as [label_start, label_end) of signature_labels.
  for (Signature& row : state.signatures) {
    const auto first = static_cast<uint32_t>(state.signature_parameters.size());
    row.label_start = static_cast<uint32_t>(state.signature_labels.size());
    state.signature_labels += state.names[row.name];
    state.signature_labels += punctuation.open;
    for (uint32_t i = 0; i < row.parameter_count; ++i) {
      const NameId parameter = renamed(signature_parameters_[row.first_parameter + i]);
      state.signature_parameters.push_back(parameter);
      if (i > 0) {
        state.signature_labels += punctuation.separator;
        state.signature_labels += ' ';
      }
      state.signature_labels += state.names[parameter];
    }
    state.signature_labels += punctuation.close;
    row.label_end = static_cast<uint32_t>(state.signature_labels.size());
    row.first_parameter = first;
  }
  state.signature_labels.shrink_to_fit();

  // One site per offset: the last one made there.
  std::stable_sort(calls_.begin(), calls_.end(),
                   [](const CallSite& a, const CallSite& b) { return a.offset < b.offset; });
  state.calls.clear();
  // The stable sort keeps sites at one offset in recording order, so overwriting back() leaves the
  // last one made there.
  for (CallSite& row : calls_) {
    row.callee = renamed(row.callee);
    if (!state.calls.empty() && state.calls.back().offset == row.offset) {
      state.calls.back() = row;
    } else {
      state.calls.push_back(row);
    }
  }

  // Groups in (name, scope) order, each group's places in the order recorded.
  for (ReferenceGroup& group : groups_) {
    group.name = renamed(group.name);
    group.scope = renamed(group.scope);
  }
  // Sorting indices rather than groups keeps the group indices stored in references_ valid for the
  // scatter below.
  std::vector<uint32_t> order(groups_.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
    return std::pair(groups_[a].name, groups_[a].scope) < std::pair(groups_[b].name, groups_[b].scope);
  });
  state.references.clear();
  state.references.reserve(groups_.size());
  uint32_t first = 0;
  // first is a running sum of counts: with counts 2 and 3 the groups start at 0 and 2. Each group
  // is copied out here before the scatter advances its first.
  for (const uint32_t group : order) {
    groups_[group].first = first;
    first += groups_[group].count;
    state.references.push_back(groups_[group]);
  }
  state.reference_spans.resize(references_.size());
  // Spans land in their group's slice in recording order; afterwards groups_[g].first is the
  // slice's end, while state.references keeps the starts.
  for (const auto& [group, span] : references_) {
    state.reference_spans[groups_[group].first++] = span;
  }

  state.call_graph = std::move(call_graph_);
  for (CallEdge& row : state.call_graph) {
    row.caller = renamed(row.caller);
    row.callee = renamed(row.callee);
  }
  // Stable, so each caller's edges stay in the order they were recorded.
  std::stable_sort(state.call_graph.begin(), state.call_graph.end(),
                   [](const CallEdge& a, const CallEdge& b) { return a.caller < b.caller; });
}

}  // namespace tarn::server
