#include "syntax/parser.h"

#include <vector>

#include "syntax/internal/shared_rules.h"

namespace tarn::syntax {
namespace {

constexpr Label kStatements = label("statements");
constexpr Label kStatement = label("statement");
constexpr Label kWhile = label("while");
constexpr Label kTry = label("try");
constexpr Label kInlineExpr = label("inline_expr");
constexpr Label kOperand = label("operand");
constexpr Label kBinary = label("binary", true);
constexpr Label kFunction = label("function");

constexpr ExprId kFail = ExprId::none();

// The tokens each rule can start with (see FirstSet): larger than the truth is allowed.
constexpr FirstSet kCollectionFirst =
    first_punc('(') | first_punc('[') | first_punc('{') | first_value() | first_kind(TokenKind::Id);
constexpr FirstSet kCalleeFirst = first_kind(TokenKind::Id) | first_kind(TokenKind::Fn) |
                                  first_kind(TokenKind::Op) | first_punc('(') | first_punc('[');
constexpr FirstSet kOperandFirst =
    kQueryFirst | first_kind(TokenKind::If) | kCalleeFirst | kCollectionFirst;
constexpr FirstSet kInlineExprFirst = kOperandFirst;
constexpr FirstSet kFormFirst =
    first_kind(TokenKind::If) | first_kind(TokenKind::While) | first_kind(TokenKind::Try);
constexpr FirstSet kSimpleStatementFirst =
    kInlineExprFirst | first_kind(TokenKind::Return) | first_kind(TokenKind::Raise);
constexpr FirstSet kStatementFirst = kSimpleStatementFirst | kFormFirst;

// The rules of one parse. Each returns its node (none on failure) and leaves the cursor where
// it stopped; the kit's combinators restore it.
struct OrmelRules : SharedRules<OrmelRules> {
  static constexpr Punctuation kPunctuation = kOrmelPunctuation;
  static constexpr FirstSet kCalleeStart = kCalleeFirst;

  // ---- Statements ---------------------------------------------------------------------------

  bool statements(ListBuilder& out) {
    return p.labelled(kStatements, [&] {
      return p.repeat(1, SIZE_MAX, [&] {
        p.top_level_item_starts();
        ExprId s = statement();
        if (s) out.push(s);
        return s;
      });
    });
  }

  ExprId statement() {
    // Quick run: a statement that is no if, while or try form is an expression (or a return
    // or raise of one), whose inline_expr is memoised itself: reading it again costs a memo
    // hit, so the statement needs no memo entry (nor a stack check) of its own.
    if (p.quick(Twin::Statement) && p.starts_with(kStatementFirst) && !p.starts_with(kFormFirst)) {
      return statement_forms();
    }
    return p.recursive_rule(MemoRule::Statement, kStatement, kStatementFirst,
                            [&] { return statement_forms(); });
  }

  // A statement written with ";" stands bare, one without it as a Statement.
  ExprId statement_forms() {
    return p.choice_by_first(
        starts(first_kind(TokenKind::If), [&] { return if_statement(); }),
        starts(first_kind(TokenKind::While), [&] { return while_statement(); }),
        starts(first_kind(TokenKind::Try), [&] { return try_statement(); }),
        starts(kSimpleStatementFirst, [&] {
          Mark start = p.mark();
          ExprId s = simple_statement();
          if (!s) return kFail;
          if (p.expect(kPunc<';'>)) return s;
          return p.make_node(expr::Statement{SpannedExpr{s, p.span_from(start)}});
        }));
  }

  ExprId simple_statement() {
    return p.choice_by_first(
        starts(kInlineExprFirst, [&] { return inline_expr(); }),
        starts(first_kind(TokenKind::Return),
               [&] { return keyword_then_expr<expr::Return>(kKeyword<TokenKind::Return>); }),
        starts(first_kind(TokenKind::Raise),
               [&] { return keyword_then_expr<expr::Raise>(kKeyword<TokenKind::Raise>); }));
  }

  template <typename Node>
  ExprId keyword_then_expr(const Pattern& kind) {
    Mark start = p.mark();
    if (!p.expect(kind)) return kFail;
    ExprId value = inline_expr();
    if (!value) return kFail;
    return p.make_node(Node{SpannedExpr{value, p.span_from(start)}});
  }

  ExprId block() {
    Mark start = p.mark();
    if (!p.expect(kPunc<'{'>)) return kFail;
    ListBuilder items = p.begin_list();
    p.repeat(0, SIZE_MAX, [&] {
      ExprId s = statement();
      if (s) items.push(s);
      return s;
    });
    if (!p.expect(kPunc<'}'>)) return kFail;
    return push_implicit_nil(p.tree(), items.items(), p.span_from(start));
  }

  ExprId if_statement() {
    return p.guarded([&] {
      Mark start = p.mark();
      if (!p.expect(kKeyword<TokenKind::If>) || !p.expect(kPunc<'('>)) return kFail;
      ExprId cond = inline_expr();
      if (!cond || !p.expect(kPunc<')'>)) return kFail;
      ExprId then = block();
      if (!then) return kFail;
      ExprId else_body = p.optional([&] {
        if (!p.expect(kKeyword<TokenKind::Else>)) return kFail;
        return p.choice([&] { return block(); }, [&] { return if_statement(); });
      });
      Span span = p.span_from(start);
      if (!else_body) else_body = p.make_node(expr::Nil{Span{span.end, span.end}});
      return p.make_node(expr::If{span, cond, then, else_body});
    });
  }

  ExprId while_statement() {
    return p.labelled(kWhile, first_kind(TokenKind::While), [&] {
      Mark start = p.mark();
      if (!p.expect(kKeyword<TokenKind::While>) || !p.expect(kPunc<'('>)) return kFail;
      ExprId cond = inline_expr();
      if (!cond || !p.expect(kPunc<')'>)) return kFail;
      ExprId body = block();
      if (!body) return kFail;
      return p.make_node(expr::While{p.span_from(start), cond, body});
    });
  }

  ExprId try_statement() {
    return p.labelled(kTry, first_kind(TokenKind::Try), [&] {
      Mark start = p.mark();
      if (!p.expect(kKeyword<TokenKind::Try>)) return kFail;
      ExprId guarded = block();
      if (!guarded || !p.expect(kKeyword<TokenKind::Catch>) || !p.expect(kPunc<'('>)) return kFail;
      ExprId name = identifier();
      if (!name || !p.expect(kPunc<')'>)) return kFail;
      ExprId handler = block();
      if (!handler) return kFail;
      return p.make_node(expr::Try{p.span_from(start), guarded, name, handler});
    });
  }

  // ---- Expressions --------------------------------------------------------------------------

  ExprId inline_expr() {
    // Quick run: a literal or a name that nothing after it can continue
    // (an operator, arguments or indices) is the whole expression; every other alternative
    // fails on it.
    if (p.quick(Twin::Leaf) && p.then_none_of(first_kind(TokenKind::Op) | first_punc(kPunctuation.open[0]))) {
      if (p.starts_with(first_value())) return literal();
      if (p.starts_with(first_kind(TokenKind::Id))) return identifier();
    }
    return p.recursive_rule(MemoRule::InlineExpr, kInlineExpr, kInlineExprFirst, [&] {
      if (p.quick(Twin::InlineExpr)) return quick_inline_expr();
      return p.choice([&] { return query(); },  //
                      [&] { return conditional(); },
                      [&] { return function(); },
                      [&] { return assignment(); },
                      [&] { return binary(); },
                      [&] { return call(); },
                      [&] { return bracket(); },
                      [&] { return atom(); });
    });
  }

  // The quick run's inline_expr. Query, conditional, function and assignment each start with
  // a token of their own: only the one the next token starts is tried. Once it has failed,
  // call, bracket and atom give what operand gives, and binary starts with that operand: so
  // the operand is read once, and becomes the left side of a binary when an operator follows.
  // The exact run tries each alternative for its errors.
  ExprId quick_inline_expr() {
    const Mark start = p.mark();
    ExprId e = kFail;
    switch (p.next_kind()) {
      case TokenKind::Select:
      case TokenKind::Update:
      case TokenKind::Delete: e = query(); break;
      case TokenKind::If: e = conditional(); break;
      case TokenKind::Fn: e = function(); break;
      case TokenKind::Id:
        if (!twin_on(Twin::Target) || !quick_no_target()) e = assignment();
        break;
      default: break;
    }
    if (e) return e;
    p.restore(start);
    ExprId lhs = operand();
    if (!lhs) return kFail;
    return binary_pairs(start, lhs);
  }

  // Parsed by binary and, in the quick run, again by inline_expr from the same token.
  ExprId operand() {
    // Quick run: a value token, or a name without "(" after it, is what the alternatives
    // below end up giving (a literal, an identifier), without trying the others. Made again,
    // such a leaf has the same id, so it needs no memo entry either.
    if (p.quick(Twin::Leaf)) {
      if (p.starts_with(first_value())) return literal();
      if (p.at_name_without(kPunc<'('>)) return identifier();
      // A name with arguments is read as a call, memoised itself, or else as that name: read
      // again, it costs a memo hit, so it needs no entry of its own either.
      if (p.starts_with(first_kind(TokenKind::Id))) return operand_forms();
    }
    return p.labelled_memoised(MemoRule::Operand, kOperand, kOperandFirst,
                               [&] { return operand_forms(); });
  }

  ExprId operand_forms() {
    // Quick run at a "(" that no "[" follows: there the call's callee can only be a bracket,
    // and without the bracket every alternative fails. So the bracket is read first
    // (memoised), and it is the operand unless arguments follow it. Nested brackets then
    // recurse through bracket alone, not through call too, which keeps deep nesting's stack
    // smaller.
    if (p.quick(Twin::Operand) && p.starts_with(first_punc('(')) &&
        p.then_none_of(first_punc('['))) {
      const Mark start = p.mark();
      const ExprId inner = bracket();
      if (!inner) return kFail;
      if (!p.starts_with(first_punc('('))) return inner;
      p.restore(start);
    }
    return p.choice_by_first(starts(kQueryFirst, [&] { return query(); }),
                             starts(first_kind(TokenKind::If), [&] { return conditional(); }),
                             starts(first_kind(TokenKind::Fn), [&] { return function(); }),
                             starts(kCalleeFirst, [&] { return call(); }),
                             starts(first_punc('('), [&] { return bracket(); }),
                             starts(kCollectionFirst, [&] { return atom(); }));
  }

  ExprId conditional() {
    Mark start = p.mark();
    if (!p.expect(kKeyword<TokenKind::If>)) return kFail;
    ExprId body = block();
    if (!body) return kFail;
    ExprList items = p.tree().get<expr::Block>(body).items;
    return p.make_node(expr::IfElse{items, p.span_from(start)});
  }

  ExprId binary() {
    return p.labelled(kBinary, kOperandFirst, [&] {
      Mark start = p.mark();
      ExprId lhs = operand();
      if (!lhs) return kFail;
      ExprId chain = binary_pairs(start, lhs);
      return chain == lhs ? kFail : chain;
    });
  }

  // The (operator operand) pairs after `lhs`, which started at `start`, folded from the left;
  // `lhs` itself when none follows.
  ExprId binary_pairs(Mark start, ExprId lhs) {
    while (true) {
      Mark before = p.mark();
      TokenMatch op_token = operator_token();
      ExprId rhs = op_token ? operand() : kFail;
      if (!rhs) {
        p.restore(before);
        return lhs;
      }
      lhs = p.make_node(expr::Binary{p.span_from(start), lhs, op_token.id(), rhs});
    }
  }

  ExprId function() {
    return p.labelled(kFunction, first_kind(TokenKind::Fn), [&] {
      Mark start = p.mark();
      if (!p.expect(kKeyword<TokenKind::Fn>)) return kFail;
      ExprList params;
      if (!function_params(params)) return kFail;
      ExprId body = block();
      if (!body) return kFail;
      return p.make_node(expr::Fn{p.span_from(start), params, body});
    });
  }
};

}  // namespace

ParseOutput parse_program(const OrmelGrammar& /*grammar*/, const TokenList& tokens,
                          size_t source_len, ParseOptions options) {
  return parse_tokens(tokens, source_len, options, [](ParseState& state, ListBuilder& list) {
    return OrmelRules{{state}}.statements(list);
  });
}

}  // namespace tarn::syntax
