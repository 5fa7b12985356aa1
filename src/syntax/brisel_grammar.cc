#include "syntax/parser.h"

#include <cstdint>
#include <vector>

#include "syntax/internal/shared_rules.h"

namespace tarn::syntax {
namespace {

constexpr Label kStatements = label("statements");
constexpr Label kStatement = label("statement");
constexpr Label kTry = label("try");
constexpr Label kReturn = label("return");
constexpr Label kRaise = label("raise");
constexpr Label kInlineExpr = label("inline_expr");
constexpr Label kBinary = label("binary", true);
constexpr Label kUnary = label("unary", true);
constexpr Label kFunction = label("function");

constexpr ExprId kFail = ExprId::none();

// The tokens each rule can start with (see FirstSet): larger than the truth is allowed.
constexpr FirstSet kCollectionFirst =
    first_punc('(') | first_punc('[') | first_punc('{') | first_value() | first_kind(TokenKind::Id);
constexpr FirstSet kCalleeFirst =
    first_kind(TokenKind::Id) | first_kind(TokenKind::Op) | first_punc('{') | first_punc('(');
constexpr FirstSet kOperandFirst = first_kind(TokenKind::Op) | kCalleeFirst | kCollectionFirst;
constexpr FirstSet kInlineExprFirst = kQueryFirst | kOperandFirst;
constexpr FirstSet kFormFirst =
    first_kind(TokenKind::If) | first_kind(TokenKind::While) | first_kind(TokenKind::Try);
constexpr FirstSet kStatementFirst = kInlineExprFirst | first_kind(TokenKind::If) |
                                     first_kind(TokenKind::While) | first_kind(TokenKind::Try) |
                                     first_kind(TokenKind::Raise);

// The name a brisel catch block binds: the source has no place to write one.
constexpr SpannedToken kDefaultErrName{Token{TokenKind::Id, 0, "err"}, Span{0, 0}};

// The rules of one parse. Each returns its node (none on failure) and leaves the cursor where
// it stopped; the kit's combinators restore it.
struct BriselRules : SharedRules<BriselRules> {
  static constexpr Punctuation kPunctuation = kBriselPunctuation;
  static constexpr FirstSet kCalleeStart = kCalleeFirst;

  // The (operand operator) links of the binary chains being read, innermost last: each chain
  // uses the part above where it started and gives it back when it returns.
  struct Link {
    ExprId lhs;
    TokenId op;
    uint32_t start;
  };
  detail::PodVector<Link> links{};

  // The applications whose right side the quick run is reading (see quick_inline_expr).
  struct Application {
    ExprId lhs;
    uint32_t start;
    Mark after_lhs;
  };
  detail::PodVector<Application> applications{};

  // ---- Statements ---------------------------------------------------------------------------

  // Every top-level statement but the last needs its ";".
  bool statements(ListBuilder& out) {
    return p.labelled(kStatements, [&] {
      p.repeat(0, SIZE_MAX, [&] {
        p.top_level_item_starts();
        ExprId s = statement();
        if (!s || !p.expect(kPunc<';'>)) return false;
        out.push(s);
        return true;
      });
      ExprId last = p.optional([&] { return statement(); });
      if (last) out.push(last);
      return true;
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

  ExprId statement_forms() {
    return p.choice_by_first(starts(first_kind(TokenKind::If), [&] { return if_form(); }),
                             starts(first_kind(TokenKind::While), [&] { return while_form(); }),
                             starts(first_kind(TokenKind::Try), [&] { return try_form(); }),
                             starts(kInlineExprFirst, [&] { return inline_expr(); }),
                             starts(first_kind(TokenKind::Op), [&] { return return_statement(); }),
                             starts(first_kind(TokenKind::Raise), [&] { return raise_statement(); }));
  }

  // Slots separated by ";": a slot holds a statement or, when none can be read there, a Nil
  // that consumes nothing. So the list always has at least one item.
  void statement_slots(ListBuilder& items) {
    p.separated(kPunc<';'>, {}, [&] {
      Mark slot = p.mark();
      ExprId s = statement();
      if (!s) {
        p.restore(slot);
        s = p.make_node(expr::Nil{p.span_from(slot)});
      }
      items.push(s);
      return true;
    });
  }

  // "[" slots "]": the slot nodes go to `items` (at least one), the span of the brackets to
  // `span`.
  bool bracket_block(ListBuilder& items, Span& span) {
    Mark start = p.mark();
    if (!p.expect(kPunc<'['>)) return false;
    statement_slots(items);
    if (!p.expect(kPunc<']'>)) return false;
    span = p.span_from(start);
    return true;
  }

  ExprId if_form() {
    Mark start = p.mark();
    if (!p.expect(kKeyword<TokenKind::If>)) return kFail;
    ListBuilder items = p.begin_list();
    Span brackets;
    if (!bracket_block(items, brackets)) return kFail;
    ExprId cond = items.items()[0];
    ExprId then = p.make_node(expr::Block{items.finish(1), brackets});
    ExprId else_ = p.make_node(expr::Nil{Span{brackets.end, brackets.end}});
    return p.make_node(expr::If{p.span_from(start), cond, then, else_});
  }

  ExprId while_form() {
    Mark start = p.mark();
    if (!p.expect(kKeyword<TokenKind::While>)) return kFail;
    ListBuilder items = p.begin_list();
    Span brackets;
    if (!bracket_block(items, brackets)) return kFail;
    ExprId cond = items.items()[0];
    ExprId body = p.make_node(expr::Block{items.finish(1), brackets});
    return p.make_node(expr::While{p.span_from(start), cond, body});
  }

  ExprId try_form() {
    return p.labelled(kTry, first_kind(TokenKind::Try), [&] {
      Mark start = p.mark();
      if (!p.expect(kKeyword<TokenKind::Try>)) return kFail;
      ListBuilder guarded_items = p.begin_list();
      Span guarded_span;
      if (!bracket_block(guarded_items, guarded_span)) return kFail;
      if (!p.expect(kKeyword<TokenKind::Catch>)) return kFail;
      ListBuilder handler_items = p.begin_list();
      Span handler_span;
      if (!bracket_block(handler_items, handler_span)) return kFail;
      ExprList handler_list = handler_items.finish();
      ExprId guarded = p.make_node(expr::Block{guarded_items.finish(), guarded_span});
      ExprId name = p.make_node(expr::Id{p.tree().add_token(kDefaultErrName)});
      ExprId handler = p.make_node(expr::Block{handler_list, handler_span});
      return p.make_node(expr::Try{p.span_from(start), guarded, name, handler});
    });
  }

  // ":" value. Tried after inline_expr, so ":[x]" stays a call of the operator ":".
  ExprId return_statement() {
    return p.labelled(kReturn, first_kind(TokenKind::Op), [&] {
      Mark start = p.mark();
      if (!p.expect(kOpColon)) return kFail;
      ExprId value = inline_expr();
      if (!value) return kFail;
      return p.make_node(expr::Return{SpannedExpr{value, p.span_from(start)}});
    });
  }

  ExprId raise_statement() {
    return p.labelled(kRaise, first_kind(TokenKind::Raise), [&] {
      Mark start = p.mark();
      if (!p.expect(kKeyword<TokenKind::Raise>)) return kFail;
      ExprId value = inline_expr();
      if (!value) return kFail;
      return p.make_node(expr::Raise{SpannedExpr{value, p.span_from(start)}});
    });
  }

  // "$[" condition; value; ... "]": the slots as written, their count unchecked.
  ExprId conditional() {
    Mark start = p.mark();
    if (!p.expect(kOpDollar)) return kFail;
    ListBuilder items = p.begin_list();
    Span brackets;
    if (!bracket_block(items, brackets)) return kFail;
    return p.make_node(expr::IfElse{items.finish(), p.span_from(start)});
  }

  // ---- Expressions --------------------------------------------------------------------------

  ExprId inline_expr() {
    if (p.quick(Twin::Leaf)) {
      if (ExprId leaf = quick_leaf()) return leaf;
    }
    return p.recursive_rule(MemoRule::InlineExpr, kInlineExpr, kInlineExprFirst, [&] {
      if (p.quick(Twin::InlineExpr)) return quick_inline_expr();
      return p.choice([&] { return query(); },  //
                      [&] { return conditional(); },
                      [&] { return assignment(); },
                      [&] { return binary(); },
                      [&] { return unary(); },
                      [&] { return call(); },
                      [&] { return function(); },
                      [&] { return bracket(); },
                      [&] { return atom(); });
    });
  }

  // The quick run's inline_expr. Query, conditional and assignment each start with a token of
  // their own: only the one the next token starts is tried. Once it has failed, call, function,
  // bracket and atom give what operand gives, and binary and unary both start with that
  // operand: so the operand is read once, then a binary chain is tried when an operator
  // follows, then an application, then the operand alone. The exact run tries each
  // alternative for its errors.
  //
  // The right side of an application is an inline_expr again ("f g x" is f (g x)): it is read
  // by the same loop instead of a recursive call, so that a long chain takes no stack. The
  // applications wait in `applications` until the innermost expression has been read.
  ExprId quick_inline_expr() {
    const size_t base = applications.size();
    ExprId result = kFail;
    while (true) {
      const Mark start = p.mark();
      ExprId e = kFail;
      switch (p.next_kind()) {
        case TokenKind::Select:
        case TokenKind::Update:
        case TokenKind::Delete: e = query(); break;
        case TokenKind::Op: e = conditional(); break;
        case TokenKind::Id:
        if (!twin_on(Twin::Target) || !quick_no_target()) e = assignment();
        break;
        default: break;
      }
      if (e) {
        result = e;
        break;
      }
      p.restore(start);
      const ExprId lhs = operand();
      if (!lhs) break;
      const Mark after_lhs = p.mark();
      if (p.starts_with(first_kind(TokenKind::Op))) {
        if ((result = binary_from(start, lhs))) break;
        p.restore(after_lhs);
      }
      applications.push_back(Application{lhs, start.index, after_lhs});
      // The right side, as inline_expr() begins it: a leaf that nothing continues, or no
      // expression at all, ends the chain.
      if ((result = quick_leaf())) break;
      if (!p.starts_with(kInlineExprFirst)) break;
    }
    while (applications.size() > base) {
      const Application app = applications.back();
      applications.pop_back();
      if (result) {
        result = p.make_node(expr::Unary{p.span_between(app.start, p.index()), app.lhs, result});
      } else {
        p.restore(app.after_lhs);
        result = app.lhs;
      }
    }
    return result;
  }

  // Quick run: a literal or a name that nothing after it can continue (an operator, an
  // argument or indices) is the whole expression; every other alternative fails on it.
  ExprId quick_leaf() {
    if (!twin_on(Twin::Leaf) || !p.then_none_of(kInlineExprFirst)) return kFail;
    if (p.starts_with(first_value())) return literal();
    if (p.starts_with(first_kind(TokenKind::Id))) return identifier();
    return kFail;
  }

  // Parsed by binary, unary and, as a call, inline_expr from the same token. (Memoised without
  // a first-token check: the input may have ended here.)
  ExprId operand() {
    // Quick run: a value token, or a name without "[" after it, is what the alternatives
    // below end up giving (a literal, an identifier), without trying the others. Made again,
    // such a leaf has the same id, so it needs no memo entry either.
    if (p.quick(Twin::Leaf)) {
      if (p.starts_with(first_value())) return literal();
      if (p.at_name_without(kPunc<'['>)) return identifier();
    }
    return p.memoised(MemoRule::Operand, [&] { return operand_forms(); });
  }

  ExprId operand_forms() {
    // Quick run at a "(" that no "[" follows: a bracket that no "[" follows either is the
    // operand, as the call's callee ends where the bracket does (as a list of its one item, or
    // as the bracket) and lacks its arguments. Reading the bracket first lets nested brackets
    // recurse through bracket alone, not through call too, which keeps the stack smaller.
    if (p.quick(Twin::Operand) && p.starts_with(first_punc('(')) &&
        p.then_none_of(first_punc('['))) {
      const Mark start = p.mark();
      if (ExprId inner = bracket(); inner && !p.starts_with(first_punc('['))) return inner;
      p.restore(start);
    }
    // The conditional starts with "$", an operator token.
    return p.choice_by_first(starts(first_kind(TokenKind::Op), [&] { return conditional(); }),
                             starts(kCalleeFirst, [&] { return call(); }),
                             starts(first_punc('{'), [&] { return function(); }),
                             starts(first_punc('('), [&] { return bracket(); }),
                             starts(kCollectionFirst, [&] { return atom(); }));
  }

  // (operand operator)+ inline_expr, folded from the right: every operator has the same
  // precedence and every Binary of a chain ends where the chain ends.
  ExprId binary() {
    return p.labelled(kBinary, kOperandFirst, [&] {
      const Mark start = p.mark();
      ExprId lhs = operand();
      if (!lhs) {
        p.restore(start);  // as a failed first link leaves it
        return kFail;
      }
      return binary_from(start, lhs);
    });
  }

  // A binary chain whose first operand, `lhs`, started at `start`: the cursor is after that
  // operand. Without an operator after it, the cursor goes back to `start`.
  ExprId binary_from(Mark start, ExprId lhs) {
      TokenMatch first_op = operator_token();
      if (!first_op) {
        p.restore(start);
        return kFail;
      }
      const size_t base = links.size();
      struct GiveBack {
        detail::PodVector<Link>& links;
        size_t base;
        ~GiveBack() { links.shrink_to(base); }
      } give_back{links, base};
      links.push_back(Link{lhs, first_op.id(), start.index});
      p.repeat(0, SIZE_MAX, [&] {
        const uint32_t start = p.index();
        ExprId lhs = operand();
        if (!lhs) return false;
        TokenMatch op_token = operator_token();
        if (!op_token) return false;
        links.push_back(Link{lhs, op_token.id(), start});
        return true;
      });
      ExprId acc = inline_expr();
      if (!acc) return kFail;
      const uint32_t end = p.index();
      for (size_t i = links.size(); i > base; --i) {
        const Link link = links[i - 1];
        acc = p.make_node(expr::Binary{p.span_between(link.start, end), link.lhs, link.op, acc});
      }
      return acc;
  }

  // Juxtaposition is application and nests to the right: "f g x" is f (g x).
  ExprId unary() {
    return p.labelled(kUnary, kOperandFirst, [&] {
      Mark start = p.mark();
      ExprId op_node = operand();
      if (!op_node) return kFail;
      ExprId rhs = inline_expr();
      if (!rhs) return kFail;
      return p.make_node(expr::Unary{p.span_from(start), op_node, rhs});
    });
  }

  // "{[" params "]" body "}"; without the parameter brackets a brace is no function.
  ExprId function() {
    return p.labelled(kFunction, first_punc('{'), [&] {
      Mark start = p.mark();
      if (!p.expect(kPunc<'{'>)) return kFail;
      ExprList params;
      if (!function_params(params)) return kFail;
      Mark body_start = p.mark();
      ListBuilder items = p.begin_list();
      statement_slots(items);
      ExprId body = p.make_node(expr::Block{items.finish(), p.span_from(body_start)});
      if (!p.expect(kPunc<'}'>)) return kFail;
      return p.make_node(expr::Fn{p.span_from(start), params, body});
    });
  }
};

}  // namespace

ParseOutput parse_program(const BriselGrammar& /*grammar*/, const TokenList& tokens,
                          size_t source_len, ParseOptions options) {
  return parse_tokens(tokens, source_len, options, [](ParseState& state, ListBuilder& list) {
    return BriselRules{{state}}.statements(list);
  });
}

}  // namespace tarn::syntax
