// How a DocumentState's tables are filled: rows in the order the walk makes them, names by
// provisional ids in the order first met, then one finishing pass that renumbers the names in
// byte order and sorts every table by its key.
//
//   TableBuilder tables;
//   const NameId f = tables.name("f");
//   tables.reference(f, tables.name(""), span);
//   tables.finish(state, syntax::punctuation_of(syntax::Syntax::Ormel));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/analysis/document.h"
#include "syntax/syntax.h"

namespace tarn::server {

class TableBuilder {
 public:
  // The provisional id of `text` (copied the first time it is met).
  NameId name(std::string_view text);

  // Rows that replace the earlier row of their key, in its place.
  void definition(const Definition& row);
  void function_range(const NamedSpan& row);
  void lambda_range(const NamedSpan& row);
  void signature(NameId name, std::span<const NameId> parameters);
  void call_site(const CallSite& row);  // keyed by offset

  // Rows that add up.
  void reference(NameId name, NameId scope, TextSpan span);
  void call(const CallEdge& row);

  // Moves every table into `state` (replacing its tables but for the diagnostics, the text and
  // the semantic tokens), names renumbered and rows sorted by key. Signature labels are
  // written with `punctuation`: f(a, b), or f[a; b].
  void finish(DocumentState& state, const syntax::Punctuation& punctuation);

 private:
  // One row per key: rows in the order their keys were first met, and where each key's row is.
  template <typename Row>
  struct RowPerName {
    std::vector<Row> rows;
    std::vector<uint32_t> slots;  // by provisional name id: 1 + the index of its row, 0 for none
    void put(NameId name, const Row& row);
  };

  StringMap<NameId> ids_;
  std::vector<std::string_view> names_;  // by provisional id; views of the keys of ids_
  RowPerName<Definition> definitions_;
  RowPerName<NamedSpan> function_ranges_;
  RowPerName<NamedSpan> lambda_ranges_;
  RowPerName<Signature> signatures_;
  std::vector<NameId> signature_parameters_;
  std::vector<CallSite> calls_;
  std::unordered_map<uint64_t, uint32_t> reference_groups_;  // (name, scope) -> group
  // By provisional name id: the group its last reference went to, 1 + its index (0 for none).
  // A name mostly occurs many times in one scope before the next, so this spares most lookups.
  std::vector<uint32_t> last_group_;
  std::vector<ReferenceGroup> groups_;                       // counts only
  std::vector<std::pair<uint32_t, TextSpan>> references_;    // group, place
  std::vector<CallEdge> call_graph_;
};

}  // namespace tarn::server
