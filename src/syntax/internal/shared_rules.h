// Rules the two grammars share: assignments and their indices, function parameters, atoms and
// collections, calls and brackets, and the queries. The grammars differ in their punctuation
// only there.
//
// A grammar's rule struct derives from SharedRules<ItsRules> and provides `inline_expr()`, the
// callee rule `function()`, `kPunctuation`, its syntax's brackets and separator (each a
// one-character text), and `kCalleeStart`, the tokens a callee can start with; the shared
// rules call back into it for those.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "syntax/internal/parser_kit.h"
#include "syntax/syntax.h"

namespace tarn::syntax {

inline constexpr std::string_view kBuiltinParamMessage =
    "built-in functions cannot be used as parameter name";
inline constexpr std::string_view kEmptyIndicesMessage =
    "required at least one index for indices assignment";

// Some labels are created with a second argument of true and others without it; kQueryLabel and
// kAssignmentLabel are the two that pass it.
inline constexpr Label kQueryLabel = label("query", true);
inline constexpr Label kCallLabel = label("call");
inline constexpr Label kArgumentsLabel = label("arguments");
inline constexpr Label kBracketLabel = label("bracket");
inline constexpr Label kAssignmentLabel = label("assignment", true);
inline constexpr Label kIndicesLabel = label("indices");
inline constexpr Label kFunctionParamsLabel = label("function params");
inline constexpr Label kOperatorLabel = label("operator");
inline constexpr Label kLiteralLabel = label("literal");
inline constexpr Label kIdentifierLabel = label("identifier");
inline constexpr Label kListLabel = label("list");
inline constexpr Label kDictionaryLabel = label("dictionary");
inline constexpr Label kDataFrameLabel = label("dataframe");
inline constexpr Label kMatrixLabel = label("matrix");

// How far the quick run looks for the end of a target's indices before it simply tries them.
inline constexpr uint32_t kIndicesLookahead = 64;

// The query rule is tried only when the next token is one of the keywords select, update or
// delete.
inline constexpr FirstSet kQueryFirst =
    first_kind(TokenKind::Select) | first_kind(TokenKind::Update) | first_kind(TokenKind::Delete);

// The struct is a base that a grammar's rule struct derives from. It reaches that struct's rules
// through self(), which is valid only because Rules derives from SharedRules<Rules>.
template <typename Rules>
struct SharedRules {
  // The one piece of state. Every rule reads and advances the parse through it.
  ParseState& p;

  // A collection: `open`, items separated by `separator` (trailing allowed), `close`.
  template <typename Node, typename Item>
  ExprId collection(const Label& label, std::optional<MemoRule> memo, FirstSet first,
                    const Pattern& separator, std::initializer_list<const Pattern*> open,
                    std::initializer_list<const Pattern*> close, Item&& item) {
    // Each opening pattern must match in order, or the collection fails. Items are then read with
    // a trailing separator allowed, and only items that parsed are pushed. Each closing pattern
    // must then match before the node is built.
    auto rule = [&] {
      Mark start = p.mark();
      for (const Pattern* c : open) {
        if (!p.expect(*c)) return ExprId::none();
      }
      ListBuilder items = p.begin_list();
      p.separated(separator, {.trailing = true}, [&] {
        ExprId e = item();
        if (e) items.push(e);
        return e;
      });
      for (const Pattern* c : close) {
        if (!p.expect(*c)) return ExprId::none();
      }
      ExprList list = items.finish();
      return p.make_node(Node{list, p.span_from(start)});
    };
    // The list and dataframe rules pass a memo entry; the dictionary and matrix rules pass
    // std::nullopt and are only labelled.
    if (memo) return p.labelled_memoised(*memo, label, first, rule);
    return p.labelled(label, first, rule);
  }

  // ---- Assignments and function parameters ---------------------------------------------------

  // Quick run: a target is a name followed by ":" or by indices that ":" follows; anything
  // else fails in assignment.
  [[gnu::always_inline]] bool quick_no_target() {
    // True means the quick run sees no target here. Either a name stands without ":" or the
    // grammar's opening bracket after it, or a bracketed group is not followed by ":" within
    // kIndicesLookahead tokens.
    constexpr Punctuation punctuation = Rules::kPunctuation;
    return p.at_name_without(kOpColon, kPunc<punctuation.open[0]>) ||
           p.group_then_not(kOpColon, kIndicesLookahead);
  }

  ExprId assignment() {
    // The shortcut applies only in the quick run with Twin::Target on. Otherwise the rule is
    // always attempted in full.
    if (p.quick(Twin::Target) && quick_no_target()) return ExprId::none();
    return p.labelled(kAssignmentLabel, first_kind(TokenKind::Id), [&] {
      Mark start = p.mark();
      ExprId target;
      ExprList indices_list;
      // The first alternative wants a name with indices, the second a bare name. "x[1]: 5" takes
      // the first. In "x: 5", indices fails at ":", so the second alternative reads x.
      bool has_target = p.choice(
          [&] {
            target = identifier();
            return target && indices(indices_list);
          },
          [&] {
            // Starts the bare-name alternative from an empty index list, whatever the first
            // alternative left in it.
            indices_list = ExprList{};
            target = identifier();
            return static_cast<bool>(target);
          });
      // A target without the following ":" is no assignment.
      if (!has_target || !p.expect(kOpColon)) return ExprId::none();
      ExprId value = self().inline_expr();
      if (!value) return ExprId::none();
      // The span runs from the target's name to the end of the value.
      return p.make_node(expr::Assign{p.span_from(start), target, indices_list, value});
    });
  }

  bool indices(ExprList& out) {
    constexpr Punctuation punctuation = Rules::kPunctuation;
    // The grammar's Punctuation holds one-character texts, so [0] is the bracket or separator
    // character itself.
    return p.labelled(kIndicesLabel, first_punc(punctuation.open[0]), [&] {
      Mark start = p.mark();
      if (!p.expect(kPunc<punctuation.open[0]>)) return false;
      ListBuilder items = p.begin_list();
      p.separated(kPunc<punctuation.separator[0]>, {.trailing = true}, [&] {
        ExprId e = self().inline_expr();
        if (e) items.push(e);
        return e;
      });
      if (!p.expect(kPunc<punctuation.close[0]>)) return false;
      // Empty indices are reported but still accepted. "x[]: 1" yields an assignment with an empty
      // index list and one custom error.
      if (items.size() == 0) {
        p.record_custom(kEmptyIndicesMessage, p.span_from(start));
      }
      out = items.finish();
      return true;
    });
  }

  // Names and built-in operators; an operator is read so that it can be reported.
  bool function_params(ExprList& out) {
    constexpr Punctuation punctuation = Rules::kPunctuation;
    return p.labelled(kFunctionParamsLabel, first_punc(punctuation.open[0]), [&] {
      if (!p.expect(kPunc<punctuation.open[0]>)) return false;
      ListBuilder items = p.begin_list();
      p.separated(kPunc<punctuation.separator[0]>, {.trailing = true}, [&] {
        // A built-in operator is accepted as an Id node, so the parse goes on and the error can be
        // reported at the operator's own span.
        ExprId param = p.choice([&] { return identifier(); },
                                [&] {
                                  TokenMatch token = operator_token();
                                  return token ? p.make_node(expr::Id{token.id()}) : ExprId::none();
                                });
        if (param) items.push(param);
        return param;
      });
      if (!p.expect(kPunc<punctuation.close[0]>)) return false;
      // Both alternatives above make expr::Id nodes, so each item can be read as one. Only items
      // whose token is an Op are reported.
      for (ExprId param : items.items()) {
        const TokenId token = p.tree().get<expr::Id>(param).token;
        if (p.tree().token_kind(token) == TokenKind::Op) {
          p.record_custom(kBuiltinParamMessage, p.tree().token(token).span);
        }
      }
      out = items.finish();
      return true;
    });
  }

  TokenMatch operator_token() { return p.token_rule(kOperatorLabel, first_kind(TokenKind::Op)); }

  // ---- Atoms and collections -----------------------------------------------------------------

  ExprId atom() {
    constexpr Punctuation punctuation = Rules::kPunctuation;
    // The rule is picked by the first token: "(" for a dataframe, "[" for a matrix, "{" for a
    // dictionary, the grammar's list opener for a list, any value token for a literal, and a name
    // for an identifier.
    return p.choice_by_first(starts(first_punc('('), [&] { return dataframe(); }),
                             starts(first_punc('['), [&] { return matrix(); }),
                             starts(first_punc('{'), [&] { return dictionary(); }),
                             starts(first_punc(punctuation.list_open[0]), [&] { return list(); }),
                             starts(first_value(), [&] { return literal(); }),
                             starts(first_kind(TokenKind::Id), [&] { return identifier(); }));
  }

  ExprId literal() {
    TokenMatch token = p.token_rule(kLiteralLabel, first_value());
    return token ? p.make_node(expr::Lit{token.id()}) : ExprId::none();
  }

  ExprId identifier() {
    TokenMatch token = p.token_rule(kIdentifierLabel, first_kind(TokenKind::Id));
    return token ? p.make_node(expr::Id{token.id()}) : ExprId::none();
  }

  ExprId list() {
    constexpr Punctuation punctuation = Rules::kPunctuation;
    // A list uses the grammar's list brackets and separator. Its items go through list_item, so a
    // bare operator may stand as an item.
    return collection<expr::List>(kListLabel, MemoRule::List, first_punc(punctuation.list_open[0]),
                                  kPunc<punctuation.separator[0]>, {&kPunc<punctuation.list_open[0]>},
                                  {&kPunc<punctuation.list_close[0]>}, [&] { return list_item(); });
  }
  ExprId dictionary() {
    constexpr Punctuation punctuation = Rules::kPunctuation;
    // A dictionary always uses braces, but takes the grammar's separator. Each item must be a name
    // ":" value pair.
    return collection<expr::Dict>(kDictionaryLabel, std::nullopt, first_punc('{'),
                                  kPunc<punctuation.separator[0]>, {&kPunc<'{'>}, {&kPunc<'}'>},
                                  [&] { return pair(); });
  }
  // "([]" columns ")": nothing may stand between the brackets.
  ExprId dataframe() {
    constexpr Punctuation punctuation = Rules::kPunctuation;
    // A dataframe opens with three separate tokens "(", "[" and "]". "([] a: 1, b)" gives one
    // named column and one plain column.
    return collection<expr::DataFrame>(kDataFrameLabel, MemoRule::DataFrame, first_punc('('),
                                       kPunc<punctuation.separator[0]>,
                                       {&kPunc<'('>, &kPunc<'['>, &kPunc<']'>}, {&kPunc<')'>},
                                       [&] { return column_item(); });
  }
  ExprId matrix() {
    constexpr Punctuation punctuation = Rules::kPunctuation;
    // A matrix is bracketed twice on each side, "[[" items "]]", with each bracket a token of its
    // own.
    return collection<expr::Matrix>(kMatrixLabel, std::nullopt, first_punc('['),
                                    kPunc<punctuation.separator[0]>, {&kPunc<'['>, &kPunc<'['>},
                                    {&kPunc<']'>, &kPunc<']'>},
                                    [&] { return self().inline_expr(); });
  }

  // name ":" value; the value keeps its own span (without the name and ":").
  ExprId pair() {
    ExprId name = identifier();
    if (!name || !p.expect(kOpColon)) return ExprId::none();
    // Marked after the ":", so the value's span excludes the name.
    Mark value_start = p.mark();
    ExprId value = self().inline_expr();
    if (!value) return ExprId::none();
    return p.make_node(expr::Pair{name, SpannedExpr{value, p.span_from(value_start)}});
  }

  ExprId column_item() {
    // The pair is tried first, so "a: x" becomes a named column rather than an expression.
    return p.choice([&] { return pair(); }, [&] { return self().inline_expr(); });
  }

  // ---- Calls and brackets ---------------------------------------------------------------------

  // Parsed as an operand and again as an alternative of inline_expr.
  ExprId call() {
    // The call is entered only when the next token is in the grammar's kCalleeStart set, and its
    // result is kept under MemoRule::Call.
    return p.recursive_rule(MemoRule::Call, kCallLabel, Rules::kCalleeStart, [&] {
      Mark start = p.mark();
      ExprId f = callee();
      if (!f) return ExprId::none();
      ExprList args;
      Span args_span;
      if (!arguments(args, args_span)) return ExprId::none();
      // Empty brackets read one empty slot; the call then has no arguments at all.
      if (args.size == 1) {
        ExprId only = p.tree().items(args)[0];
        if (const auto delayed = p.tree().get_if<expr::DelayedArg>(only)) {
          args_span = delayed->span;
          args = ExprList{};
        }
      }
      return p.make_node(expr::Call{p.span_from(start), f, args, args_span});
    });
  }

  // The alternatives are tried in order: name, the grammar's function rule, bare operator,
  // dataframe, list, then parenthesised expression.
  ExprId callee() {
    return p.choice([&] { return identifier(); },  //
                    [&] { return self().function(); },
                    [&] { return operator_as_identifier(); },
                    [&] { return dataframe(); },
                    [&] { return list(); },
                    [&] { return bracket(); });
  }

  // The arguments between the grammar's brackets; an empty slot is a DelayedArg.
  bool arguments(ExprList& out, Span& span) {
    constexpr Punctuation calls = Rules::kPunctuation;
    return p.labelled(kArgumentsLabel, first_punc(calls.open[0]), [&] {
      Mark start = p.mark();
      if (!p.expect(kPunc<calls.open[0]>)) return false;
      ListBuilder items = p.begin_list();
      // No trailing separator is allowed here, and every slot is pushed. The lambda always returns
      // true, so separated moves on to the next separator.
      p.separated(kPunc<calls.separator[0]>, {}, [&] {
        Mark slot = p.mark();
        ExprId e = self().inline_expr();
        if (!e) {
          // The failed expression may have moved the position. Restoring it makes the empty slot
          // start where the slot began, so with three slots whose middle one is empty the
          // arguments are the first expression, a DelayedArg and the third.
          p.restore(slot);
          e = p.make_node(expr::DelayedArg{p.span_from(slot)});
        }
        items.push(e);
        return true;
      });
      if (!p.expect(kPunc<calls.close[0]>)) return false;
      out = items.finish();
      span = p.span_from(start);
      return true;
    });
  }

  ExprId bracket() {
    // The inner part is a list_item, so a parenthesised bare operator is accepted.
    return p.labelled_memoised(MemoRule::Bracket, kBracketLabel, first_punc('('), [&] {
      Mark start = p.mark();
      if (!p.expect(kPunc<'('>)) return ExprId::none();
      ExprId inner = list_item();
      if (!inner || !p.expect(kPunc<')'>)) return ExprId::none();
      return p.make_node(expr::Bracket{SpannedExpr{inner, p.span_from(start)}});
    });
  }

  ExprId list_item() {
    return p.choice([&] { return self().inline_expr(); },
                    [&] { return operator_as_identifier(); });
  }

  ExprId operator_as_identifier() {
    // Same node as operator_token, but picked by a kind predicate rather than a labelled token
    // rule.
    TokenMatch token = p.select([](TokenKind kind) { return kind == TokenKind::Op; });
    return token ? p.make_node(expr::Id{token.id()}) : ExprId::none();
  }

  // ---- Queries: columns and conditions are separated by "," in both syntaxes ---------------

  ExprId query() {
    // The alternatives are tried in order. "delete from t" is taken by the row rule. "delete a
    // from t" fails that rule at a and falls through to the column rule.
    return p.labelled(kQueryLabel, kQueryFirst, [&] {
      return p.choice([&] { return select_update_query(); },
                      [&] { return delete_rows_query(); },
                      [&] { return delete_columns_query(); });
    });
  }

 private:
  Rules& self() { return static_cast<Rules&>(*this); }

  ExprList column_list() {
    ListBuilder items = p.begin_list();
    // Columns allow a trailing ","; conditions, in condition_list, do not.
    p.separated(kPunc<','>, {.trailing = true}, [&] {
      ExprId e = column_item();
      if (e) items.push(e);
      return e;
    });
    return items.finish();
  }

  ExprList condition_list() {
    ListBuilder items = p.begin_list();
    p.separated(kPunc<','>, {}, [&] {
      ExprId e = self().inline_expr();
      if (e) items.push(e);
      return e;
    });
    return items.finish();
  }

  // Optional "where" conditions; an absent clause leaves `out` empty.
  void where_clause(ExprList& out) {
    // A missing "where" makes the lambda return false, so optional consumes nothing and `out`
    // keeps its value.
    p.optional([&] {
      if (!p.expect(kKeyword<TokenKind::Where>)) return false;
      out = condition_list();
      return true;
    });
  }

  ExprId select_update_query() {
    Mark start = p.mark();
    TokenMatch cmd =
        p.choice([&] { return p.expect(kKeyword<TokenKind::Select>); },
                 [&] { return p.expect(kKeyword<TokenKind::Update>); });
    if (!cmd) return ExprId::none();
    expr::QuerySections q{};
    // The keyword that matched decides the command kind.
    const expr::QueryCmd kind =
        p.token(cmd).kind == TokenKind::Select ? expr::QueryCmd::Select : expr::QueryCmd::Update;
    q.op = column_list();
    p.optional([&] {
      if (!p.expect(kKeyword<TokenKind::By>)) return false;
      q.by = column_list();
      return true;
    });
    // Select and update need a "from" source expression; without one the whole query fails.
    if (!p.expect(kKeyword<TokenKind::From>)) return ExprId::none();
    q.from = self().inline_expr();
    if (!q.from) return ExprId::none();
    where_clause(q.where_);
    // The limit lambda returns an ExprId rather than a bool. A "limit" with no expression after it
    // gives none, so the clause is not taken.
    p.optional([&] {
      if (!p.expect(kKeyword<TokenKind::Limit>)) return ExprId::none();
      q.limit = self().inline_expr();
      return q.limit;
    });
    // The sections are stored in the tree, and the Query node refers to them.
    return p.make_node(expr::Query{p.span_from(start), kind, p.tree().add_sections(q)});
  }

  ExprId delete_rows_query() {
    Mark start = p.mark();
    // Row deletion needs "from" directly after "delete", and it may take a where clause.
    if (!p.expect(kKeyword<TokenKind::Delete>) || !p.expect(kKeyword<TokenKind::From>)) {
      return ExprId::none();
    }
    expr::QuerySections q{};
    q.from = self().inline_expr();
    if (!q.from) return ExprId::none();
    where_clause(q.where_);
    return p.make_node(
        expr::Query{p.span_from(start), expr::QueryCmd::Delete, p.tree().add_sections(q)});
  }

  ExprId delete_columns_query() {
    Mark start = p.mark();
    if (!p.expect(kKeyword<TokenKind::Delete>)) return ExprId::none();
    // Column deletion reads columns, "from" and a source, but no where clause.
    expr::QuerySections q{};
    q.op = column_list();
    if (!p.expect(kKeyword<TokenKind::From>)) return ExprId::none();
    q.from = self().inline_expr();
    if (!q.from) return ExprId::none();
    return p.make_node(
        expr::Query{p.span_from(start), expr::QueryCmd::Delete, p.tree().add_sections(q)});
  }
};

}  // namespace tarn::syntax
