#include "syntax/ormel_grammar.h"

#include <vector>

namespace tarn::syntax {
namespace {

constexpr std::string_view kBuiltinParam = "built-in functions cannot be used as parameter name";
constexpr std::string_view kEmptyIndices = "required at least one index for indices assignment";

constexpr Label kStatements{"statements"};
constexpr Label kStatement{"statement"};
constexpr Label kWhile{"while"};
constexpr Label kTry{"try"};
constexpr Label kInlineExpr{"inline_expr"};
constexpr Label kOperand{"operand"};
constexpr Label kBinary{"binary", true};
constexpr Label kOperator{"operator"};
constexpr Label kAssignment{"assignment", true};
constexpr Label kIndices{"indices"};
constexpr Label kCall{"call"};
constexpr Label kArguments{"arguments"};
constexpr Label kBracket{"bracket"};
constexpr Label kFunction{"function"};
constexpr Label kFunctionParams{"function params"};
constexpr Label kLiteral{"literal"};
constexpr Label kIdentifier{"identifier"};
constexpr Label kList{"list"};
constexpr Label kDictionary{"dictionary"};
constexpr Label kDataFrame{"dataframe"};
constexpr Label kMatrix{"matrix"};
constexpr Label kQuery{"query", true};

constexpr ExprId kFail = ExprId::none();

// The rules of one parse. Each returns its node (none on failure) and leaves the cursor where
// it stopped; the kit's combinators restore it.
struct OrmelRules {
  ParseState& p;

  // ---- Statements ---------------------------------------------------------------------------

  bool statements(ListBuilder& out) {
    return p.labelled(kStatements, [&] {
      return p.repeat(1, SIZE_MAX, [&] {
        ExprId s = statement();
        if (s) out.push(s);
        return s;
      });
    });
  }

  ExprId statement() {
    return p.recursive_rule(MemoRule::Statement, kStatement, [&] {
      return p.choice([&] { return if_statement(); },  //
                      [&] { return while_statement(); },
                      [&] { return try_statement(); },
                      [&] {
                        ExprId s = simple_statement();
                        return s && p.expect_punc(';') ? s : kFail;
                      },
                      [&] {
                        Mark start = p.mark();
                        ExprId s = simple_statement();
                        if (!s) return kFail;
                        return p.add(expr::Statement{SpannedExpr{s, p.span_from(start)}});
                      });
    });
  }

  ExprId simple_statement() {
    return p.choice([&] { return inline_expr(); },
                    [&] { return keyword_then_expr<expr::Return>(TokenKind::Return); },
                    [&] { return keyword_then_expr<expr::Raise>(TokenKind::Raise); });
  }

  template <typename Node>
  ExprId keyword_then_expr(TokenKind kind) {
    Mark start = p.mark();
    if (!p.expect_keyword(kind)) return kFail;
    ExprId value = inline_expr();
    if (!value) return kFail;
    return p.add(Node{SpannedExpr{value, p.span_from(start)}});
  }

  ExprId block() {
    Mark start = p.mark();
    if (!p.expect_punc('{')) return kFail;
    ListBuilder items = p.begin_list();
    p.repeat(0, SIZE_MAX, [&] {
      ExprId s = statement();
      if (s) items.push(s);
      return s;
    });
    if (!p.expect_punc('}')) return kFail;
    return push_implicit_nil(p.tree(), items.items(), p.span_from(start));
  }

  ExprId if_statement() {
    return p.guarded([&] {
      Mark start = p.mark();
      if (!p.expect_keyword(TokenKind::If) || !p.expect_punc('(')) return kFail;
      ExprId cond = inline_expr();
      if (!cond || !p.expect_punc(')')) return kFail;
      ExprId then = block();
      if (!then) return kFail;
      ExprId else_body = p.optional([&] {
        if (!p.expect_keyword(TokenKind::Else)) return kFail;
        return p.choice([&] { return block(); }, [&] { return if_statement(); });
      });
      Span span = p.span_from(start);
      if (!else_body) else_body = p.add(expr::Nil{Span{span.end, span.end}});
      return p.add(expr::If{span, cond, then, else_body});
    });
  }

  ExprId while_statement() {
    return p.labelled(kWhile, [&] {
      Mark start = p.mark();
      if (!p.expect_keyword(TokenKind::While) || !p.expect_punc('(')) return kFail;
      ExprId cond = inline_expr();
      if (!cond || !p.expect_punc(')')) return kFail;
      ExprId body = block();
      if (!body) return kFail;
      return p.add(expr::While{p.span_from(start), cond, body});
    });
  }

  ExprId try_statement() {
    return p.labelled(kTry, [&] {
      Mark start = p.mark();
      if (!p.expect_keyword(TokenKind::Try)) return kFail;
      ExprId guarded = block();
      if (!guarded || !p.expect_keyword(TokenKind::Catch) || !p.expect_punc('(')) return kFail;
      ExprId name = identifier();
      if (!name || !p.expect_punc(')')) return kFail;
      ExprId handler = block();
      if (!handler) return kFail;
      return p.add(expr::Try{p.span_from(start), guarded, name, handler});
    });
  }

  // ---- Expressions --------------------------------------------------------------------------

  ExprId inline_expr() {
    return p.recursive_rule(MemoRule::InlineExpr, kInlineExpr, [&] {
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

  ExprId operand() {
    return p.labelled(kOperand, [&] {
      return p.choice([&] { return query(); },  //
                      [&] { return conditional(); },
                      [&] { return function(); },
                      [&] { return call(); },
                      [&] { return bracket(); },
                      [&] { return atom(); });
    });
  }

  ExprId conditional() {
    Mark start = p.mark();
    if (!p.expect_keyword(TokenKind::If)) return kFail;
    ExprId body = block();
    if (!body) return kFail;
    ExprList items = p.tree().get<expr::Block>(body).items;
    return p.add(expr::IfElse{items, p.span_from(start)});
  }

  ExprId binary() {
    return p.labelled(kBinary, [&] {
      Mark start = p.mark();
      ExprId lhs = operand();
      if (!lhs) return kFail;
      size_t pairs = 0;
      while (true) {
        Mark before = p.mark();
        const SpannedToken* op_token = operator_token();
        ExprId rhs = op_token ? operand() : kFail;
        if (!rhs) {
          p.restore(before);
          break;
        }
        lhs = p.add(expr::Binary{p.span_from(start), lhs, *op_token, rhs});
        ++pairs;
      }
      return pairs > 0 ? lhs : kFail;
    });
  }

  const SpannedToken* operator_token() {
    return p.labelled(kOperator, [&] { return p.select(is_op); });
  }

  ExprId assignment() {
    return p.labelled(kAssignment, [&] {
      Mark start = p.mark();
      ExprId target;
      ExprList indices_list;
      bool has_target = p.choice(
          [&] {
            target = identifier();
            return target && indices(indices_list);
          },
          [&] {
            indices_list = ExprList{};
            target = identifier();
            return static_cast<bool>(target);
          });
      if (!has_target || !p.expect_op(":")) return kFail;
      ExprId value = inline_expr();
      if (!value) return kFail;
      return p.add(expr::Assign{p.span_from(start), target, indices_list, value});
    });
  }

  bool indices(ExprList& out) {
    return p.labelled(kIndices, [&] {
      Mark start = p.mark();
      if (!p.expect_punc('(')) return false;
      ListBuilder items = p.begin_list();
      p.separated(punc(','), {.trailing = true}, [&] {
        ExprId e = inline_expr();
        if (e) items.push(e);
        return e;
      });
      if (!p.expect_punc(')')) return false;
      if (items.size() == 0) {
        p.record_custom(std::string(kEmptyIndices), p.span_from(start), start);
      }
      out = items.finish();
      return true;
    });
  }

  ExprId call() {
    return p.labelled(kCall, [&] {
      Mark start = p.mark();
      ExprId f = callee();
      if (!f) return kFail;
      ExprList args;
      Span args_span;
      if (!arguments(args, args_span)) return kFail;
      if (args.size == 1) {
        ExprId only = p.tree().items(args)[0];
        if (const auto* delayed = p.tree().get_if<expr::DelayedArg>(only)) {
          args_span = delayed->span;
          args = ExprList{};
        }
      }
      return p.add(expr::Call{p.span_from(start), f, args, args_span});
    });
  }

  ExprId callee() {
    return p.choice([&] { return identifier(); },  //
                    [&] { return function(); },
                    [&] { return operator_as_identifier(); },
                    [&] { return dataframe(); },
                    [&] { return list(); },
                    [&] { return bracket(); });
  }

  bool arguments(ExprList& out, Span& span) {
    return p.labelled(kArguments, [&] {
      Mark start = p.mark();
      if (!p.expect_punc('(')) return false;
      ListBuilder items = p.begin_list();
      p.separated(punc(','), {}, [&] {
        Mark slot = p.mark();
        ExprId e = inline_expr();
        if (!e) {
          p.restore(slot);
          e = p.add(expr::DelayedArg{p.span_from(slot)});
        }
        items.push(e);
        return e;
      });
      if (!p.expect_punc(')')) return false;
      out = items.finish();
      span = p.span_from(start);
      return true;
    });
  }

  ExprId bracket() {
    return p.labelled(kBracket, [&] {
      Mark start = p.mark();
      if (!p.expect_punc('(')) return kFail;
      ExprId inner = list_item();
      if (!inner || !p.expect_punc(')')) return kFail;
      return p.add(expr::Bracket{SpannedExpr{inner, p.span_from(start)}});
    });
  }

  ExprId list_item() {
    return p.choice([&] { return inline_expr(); }, [&] { return operator_as_identifier(); });
  }

  ExprId operator_as_identifier() {
    const SpannedToken* token = p.select(is_op);
    return token ? p.add(expr::Id{*token}) : kFail;
  }

  ExprId function() {
    return p.labelled(kFunction, [&] {
      Mark start = p.mark();
      if (!p.expect_keyword(TokenKind::Fn)) return kFail;
      ExprList params;
      if (!function_params(params)) return kFail;
      ExprId body = block();
      if (!body) return kFail;
      return p.add(expr::Fn{p.span_from(start), params, body});
    });
  }

  bool function_params(ExprList& out) {
    return p.labelled(kFunctionParams, [&] {
      Mark start = p.mark();
      if (!p.expect_punc('(')) return false;
      ListBuilder items = p.begin_list();
      p.separated(punc(','), {.trailing = true}, [&] {
        ExprId param = p.choice([&] { return identifier(); },
                                [&] {
                                  const SpannedToken* token = operator_token();
                                  return token ? p.add(expr::Id{*token}) : kFail;
                                });
        if (param) items.push(param);
        return param;
      });
      if (!p.expect_punc(')')) return false;
      for (ExprId param : items.items()) {
        const SpannedToken& token = p.tree().get<expr::Id>(param).token;
        if (token.token.kind == TokenKind::Op) {
          p.record_custom(std::string(kBuiltinParam), token.span, start);
        }
      }
      out = items.finish();
      return true;
    });
  }

  // ---- Literals and collections ---------------------------------------------------------------

  ExprId atom() {
    return p.choice([&] { return dataframe(); },  //
                    [&] { return matrix(); },
                    [&] { return dictionary(); },
                    [&] { return list(); },
                    [&] { return literal(); },
                    [&] { return identifier(); });
  }

  ExprId literal() {
    return p.labelled(kLiteral, [&] {
      const SpannedToken* token =
          p.select([](const Token& t) { return is_value_token(t.kind); });
      return token ? p.add(expr::Lit{*token}) : kFail;
    });
  }

  ExprId identifier() {
    return p.labelled(kIdentifier, [&] {
      const SpannedToken* token =
          p.select([](const Token& t) { return t.kind == TokenKind::Id; });
      return token ? p.add(expr::Id{*token}) : kFail;
    });
  }

  // A collection: `open`, items separated by "," (trailing allowed), `close`.
  template <typename Node, typename Item>
  ExprId collection(Label label, std::initializer_list<char32_t> open,
                    std::initializer_list<char32_t> close, Item&& item) {
    return p.labelled(label, [&] {
      Mark start = p.mark();
      for (char32_t c : open) {
        if (!p.expect_punc(c)) return kFail;
      }
      ListBuilder items = p.begin_list();
      p.separated(punc(','), {.trailing = true}, [&] {
        ExprId e = item();
        if (e) items.push(e);
        return e;
      });
      for (char32_t c : close) {
        if (!p.expect_punc(c)) return kFail;
      }
      ExprList list = items.finish();
      return p.add(Node{list, p.span_from(start)});
    });
  }

  ExprId list() {
    return collection<expr::List>(kList, {'['}, {']'}, [&] { return list_item(); });
  }
  ExprId dictionary() {
    return collection<expr::Dict>(kDictionary, {'{'}, {'}'}, [&] { return pair(); });
  }
  ExprId dataframe() {
    return collection<expr::DataFrame>(kDataFrame, {'(', '[', ']'}, {')'},
                                       [&] { return column_item(); });
  }
  ExprId matrix() {
    return collection<expr::Matrix>(kMatrix, {'[', '['}, {']', ']'},
                                    [&] { return inline_expr(); });
  }

  ExprId pair() {
    ExprId name = identifier();
    if (!name || !p.expect_op(":")) return kFail;
    Mark value_start = p.mark();
    ExprId value = inline_expr();
    if (!value) return kFail;
    return p.add(expr::Pair{name, SpannedExpr{value, p.span_from(value_start)}});
  }

  ExprId column_item() {
    return p.choice([&] { return pair(); }, [&] { return inline_expr(); });
  }

  // ---- Queries ----------------------------------------------------------------------------------

  ExprId query() {
    return p.labelled(kQuery, [&] {
      return p.choice([&] { return select_update_query(); },
                      [&] { return delete_rows_query(); },
                      [&] { return delete_columns_query(); });
    });
  }

  bool column_list(ExprList& out) {
    ListBuilder items = p.begin_list();
    p.separated(punc(','), {.trailing = true}, [&] {
      ExprId e = column_item();
      if (e) items.push(e);
      return e;
    });
    out = items.finish();
    return true;
  }

  bool condition_list(ExprList& out) {
    ListBuilder items = p.begin_list();
    p.separated(punc(','), {}, [&] {
      ExprId e = inline_expr();
      if (e) items.push(e);
      return e;
    });
    out = items.finish();
    return true;
  }

  bool where_clause(ExprList& out) {
    return p.optional([&] {
      ExprList conditions;
      if (!p.expect_keyword(TokenKind::Where) || !condition_list(conditions)) return false;
      out = conditions;
      return true;
    });
  }

  ExprId select_update_query() {
    Mark start = p.mark();
    const SpannedToken* cmd =
        p.choice([&] { return p.expect(keyword(TokenKind::Select)); },
                 [&] { return p.expect(keyword(TokenKind::Update)); });
    if (!cmd) return kFail;
    expr::Query q{};
    q.cmd = cmd->token.kind == TokenKind::Select ? "Select" : "Update";
    column_list(q.op);
    p.optional([&] {
      ExprList by;
      if (!p.expect_keyword(TokenKind::By) || !column_list(by)) return false;
      q.by = by;
      return true;
    });
    if (!p.expect_keyword(TokenKind::From)) return kFail;
    q.from = inline_expr();
    if (!q.from) return kFail;
    where_clause(q.where_);
    p.optional([&] {
      if (!p.expect_keyword(TokenKind::Limit)) return kFail;
      q.limit = inline_expr();
      return q.limit;
    });
    q.span = p.span_from(start);
    return p.add(q);
  }

  ExprId delete_rows_query() {
    Mark start = p.mark();
    if (!p.expect_keyword(TokenKind::Delete) || !p.expect_keyword(TokenKind::From)) return kFail;
    expr::Query q{};
    q.cmd = "Delete";
    q.from = inline_expr();
    if (!q.from) return kFail;
    where_clause(q.where_);
    q.span = p.span_from(start);
    return p.add(q);
  }

  ExprId delete_columns_query() {
    Mark start = p.mark();
    if (!p.expect_keyword(TokenKind::Delete)) return kFail;
    expr::Query q{};
    q.cmd = "Delete";
    column_list(q.op);
    if (!p.expect_keyword(TokenKind::From)) return kFail;
    q.from = inline_expr();
    if (!q.from) return kFail;
    q.span = p.span_from(start);
    return p.add(q);
  }

  static bool is_op(const Token& t) { return t.kind == TokenKind::Op; }
};

}  // namespace

ParseOutput parse_program(const OrmelGrammar& /*grammar*/, std::span<const SpannedToken> tokens,
                          size_t source_len, ParseOptions options) {
  ParseState state(tokens, source_len, options);
  OrmelRules rules{state};
  return state.run_program([&](ListBuilder& list) { return rules.statements(list); });
}

}  // namespace tarn::syntax
