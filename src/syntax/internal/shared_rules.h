// Rules the two grammars share: delimited collections, calls and brackets, and the queries.
//
// A grammar's rule struct derives from SharedRules<ItsRules> and provides `inline_expr()`,
// `column_item()`, the callee rules `identifier()`, `function()`, `dataframe()` and `list()`,
// and `kCalls`, how it writes calls; the shared rules call back into it for those.
#pragma once

#include <initializer_list>
#include <optional>

#include "syntax/internal/parser_kit.h"

namespace tarn::syntax {

inline constexpr Label kQueryLabel = label("query", true);
inline constexpr Label kCallLabel = label("call");
inline constexpr Label kArgumentsLabel = label("arguments");
inline constexpr Label kBracketLabel = label("bracket");

// How a grammar writes calls: the tokens a callee can start with, and the punctuation around
// and between the arguments.
struct CallSyntax {
  FirstSet callee_first;
  char32_t open;
  char32_t separator;
  char32_t close;
};
inline constexpr FirstSet kQueryFirst =
    first_kind(TokenKind::Select) | first_kind(TokenKind::Update) | first_kind(TokenKind::Delete);

template <typename Rules>
struct SharedRules {
  ParseState& p;

  // A collection: `open`, items separated by `separator` (trailing allowed), `close`.
  template <typename Node, typename Item>
  ExprId collection(const Label& label, std::optional<MemoRule> memo, FirstSet first,
                    const Pattern& separator, std::initializer_list<const Pattern*> open,
                    std::initializer_list<const Pattern*> close, Item&& item) {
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
      return p.add(Node{list, p.span_from(start)});
    };
    if (memo) return p.labelled_memoised(*memo, label, first, rule);
    return p.labelled(label, first, rule);
  }

  // ---- Calls and brackets ---------------------------------------------------------------------

  // Parsed as an operand and again as an alternative of inline_expr.
  ExprId call() {
    constexpr CallSyntax calls = Rules::kCalls;
    // Quick run: an identifier callee with no opening bracket after it can only fail here.
    if (p.quick() && p.at_name_without(kPunc<calls.open>)) return ExprId::none();
    return p.recursive_rule(MemoRule::Call, kCallLabel, calls.callee_first, [&] {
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
      return p.add(expr::Call{p.span_from(start), f, args, args_span});
    });
  }

  ExprId callee() {
    return p.choice([&] { return self().identifier(); },  //
                    [&] { return self().function(); },
                    [&] { return operator_as_identifier(); },
                    [&] { return self().dataframe(); },
                    [&] { return self().list(); },
                    [&] { return bracket(); });
  }

  // The arguments between the grammar's brackets; an empty slot is a DelayedArg.
  bool arguments(ExprList& out, Span& span) {
    constexpr CallSyntax calls = Rules::kCalls;
    return p.labelled(kArgumentsLabel, first_punc(calls.open), [&] {
      Mark start = p.mark();
      if (!p.expect(kPunc<calls.open>)) return false;
      ListBuilder items = p.begin_list();
      p.separated(kPunc<calls.separator>, {}, [&] {
        Mark slot = p.mark();
        ExprId e = self().inline_expr();
        if (!e) {
          p.restore(slot);
          e = p.add(expr::DelayedArg{p.span_from(slot)});
        }
        items.push(e);
        return true;
      });
      if (!p.expect(kPunc<calls.close>)) return false;
      out = items.finish();
      span = p.span_from(start);
      return true;
    });
  }

  ExprId bracket() {
    return p.labelled_memoised(MemoRule::Bracket, kBracketLabel, first_punc('('), [&] {
      Mark start = p.mark();
      if (!p.expect(kPunc<'('>)) return ExprId::none();
      ExprId inner = list_item();
      if (!inner || !p.expect(kPunc<')'>)) return ExprId::none();
      return p.add(expr::Bracket{SpannedExpr{inner, p.span_from(start)}});
    });
  }

  ExprId list_item() {
    return p.choice([&] { return self().inline_expr(); },
                    [&] { return operator_as_identifier(); });
  }

  ExprId operator_as_identifier() {
    TokenMatch token = p.select([](TokenKind kind) { return kind == TokenKind::Op; });
    return token ? p.add(expr::Id{token.id()}) : ExprId::none();
  }

  // ---- Queries: columns and conditions are separated by "," in both syntaxes ---------------

  ExprId query() {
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
    p.separated(kPunc<','>, {.trailing = true}, [&] {
      ExprId e = self().column_item();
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
    const expr::QueryCmd kind =
        p.token(cmd).kind == TokenKind::Select ? expr::QueryCmd::Select : expr::QueryCmd::Update;
    q.op = column_list();
    p.optional([&] {
      if (!p.expect(kKeyword<TokenKind::By>)) return false;
      q.by = column_list();
      return true;
    });
    if (!p.expect(kKeyword<TokenKind::From>)) return ExprId::none();
    q.from = self().inline_expr();
    if (!q.from) return ExprId::none();
    where_clause(q.where_);
    p.optional([&] {
      if (!p.expect(kKeyword<TokenKind::Limit>)) return ExprId::none();
      q.limit = self().inline_expr();
      return q.limit;
    });
    return p.add(expr::Query{p.span_from(start), kind, p.tree().add_sections(q)});
  }

  ExprId delete_rows_query() {
    Mark start = p.mark();
    if (!p.expect(kKeyword<TokenKind::Delete>) || !p.expect(kKeyword<TokenKind::From>)) {
      return ExprId::none();
    }
    expr::QuerySections q{};
    q.from = self().inline_expr();
    if (!q.from) return ExprId::none();
    where_clause(q.where_);
    return p.add(
        expr::Query{p.span_from(start), expr::QueryCmd::Delete, p.tree().add_sections(q)});
  }

  ExprId delete_columns_query() {
    Mark start = p.mark();
    if (!p.expect(kKeyword<TokenKind::Delete>)) return ExprId::none();
    expr::QuerySections q{};
    q.op = column_list();
    if (!p.expect(kKeyword<TokenKind::From>)) return ExprId::none();
    q.from = self().inline_expr();
    if (!q.from) return ExprId::none();
    return p.add(
        expr::Query{p.span_from(start), expr::QueryCmd::Delete, p.tree().add_sections(q)});
  }
};

}  // namespace tarn::syntax
