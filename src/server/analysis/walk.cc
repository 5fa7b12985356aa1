#include "server/analysis/walk.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "server/analysis/table_builder.h"
#include "support/memory_ledger.h"

namespace tarn::server {
namespace {

using syntax::ExprId;
using syntax::ExprKind;
using syntax::ExprList;
using syntax::ExprTree;
using syntax::Span;
using syntax::TokenKind;
namespace expr = syntax::expr;

struct LocalBinding {
  TextSpan place;  // where the name was last assigned, or the parameter
  bool used = false;
  bool parameter = false;  // a parameter not assigned to in the body yet
};

// The names of one function body. Bodies hold a handful of names, so they are searched in
// place; a body with many gets a hash index beside them.
class Locals {
 public:
  LocalBinding* find(std::string_view name) {
    if (index_.empty()) {
      for (auto& [known, binding] : entries_) {
        if (known == name) return &binding;
      }
      return nullptr;
    }
    const auto at = index_.find(name);
    return at == index_.end() ? nullptr : &entries_[at->second].second;
  }

  // Stores or replaces; a replaced binding keeps its place.
  void assign(std::string_view name, LocalBinding binding) {
    if (LocalBinding* known = find(name)) {
      *known = binding;
      return;
    }
    entries_.emplace_back(name, binding);
    if (!index_.empty()) {
      index_.emplace(name, entries_.size() - 1);
    } else if (entries_.size() > kSearchedInPlace) {
      for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    }
  }

  const std::vector<std::pair<std::string_view, LocalBinding>>& entries() const {
    return entries_;
  }

  // Empties the table, keeping its memory for the next body.
  void clear() {
    entries_.clear();
    index_.clear();
  }

 private:
  static constexpr size_t kSearchedInPlace = 24;
  std::vector<std::pair<std::string_view, LocalBinding>> entries_;
  std::unordered_map<std::string_view, size_t> index_;
};

// One function scope being walked. Names are views into the document's text (or into the
// tree's own tokens), which outlive the walk.
struct WalkContext {
  std::string function_name;  // empty at top level
  NameId scope = kNoName;     // the function name's id
  // Names defined in the body, parameters included; never filled at top level.
  Locals locals;
};

enum class Step : uint8_t {
  Visit,            // walk `node` in `context`
  BlockFrom,        // walk `list` from item `index` on (after checking the item before it)
  Define,           // the definition of an assignment, after its value was walked
  RecordCall,       // a call's edge and omitted arguments, after its callee was walked
  Warn,             // a warning over `node`'s span; `index` picks the message
  CloseFunction,    // the unused-variable check of the innermost context, then drop it
};

enum Message : uint32_t { kEmptyIf, kEmptyWhile };

struct Work {
  Step step = Step::Visit;
  ExprId node;
  ExprList list;
  uint32_t index = 0;
  uint32_t context = 0;
};

SymbolKind literal_symbol_kind(TokenKind kind) {
  switch (kind) {
    case TokenKind::Null: return SymbolKind::Null;
    case TokenKind::Bool: return SymbolKind::Boolean;
    case TokenKind::Hex:
    case TokenKind::Int:
    case TokenKind::Float: return SymbolKind::Number;
    case TokenKind::Str: return SymbolKind::String;
    default: return SymbolKind::Variable;
  }
}

Range ordered(Range range) {
  if (range.end < range.start) range.end = range.start;
  return range;
}

// A Diagnostic with severity Warning and no other field.
Diagnostic warning_diagnostic(const Range& range, std::string message) {
  return Diagnostic{ordered(range), Severity::Warning, std::move(message)};
}

class Walker {
 public:
  Walker(DocumentState& state, const TokenBoundaries& boundaries, const ExprTree& tree,
         syntax::Syntax syntax)
      : state_(state),
        boundaries_(boundaries),
        tree_(tree),
        brisel_(syntax == syntax::Syntax::Brisel),
        punctuation_(syntax::punctuation_of(syntax)) {}

  void run() {
    top_level_ = tables_.name("");
    open_context(std::string(), top_level_);
    const ExprId root = tree_.root();
    if (const auto block = tree_.get_if<expr::Block>(root)) {
      // Each top-level statement starts with empty locals; at top level none are ever made,
      // so one context serves them all.
      const auto items = tree_.items(block->items);
      for (size_t i = items.size(); i-- > 0;) push(Step::Visit, items[i], 0);
    } else if (root) {
      push(Step::Visit, root, 0);
    }
    while (!stack_.empty()) {
      const Work work = stack_.back();
      stack_.pop_back();
      switch (work.step) {
        case Step::Visit: visit(work.node, work.context); break;
        case Step::BlockFrom: block_from(work.list, work.index, work.context); break;
        case Step::Define: define(work.node, work.context); break;
        case Step::RecordCall: record_call(work.node, work.context); break;
        case Step::Warn: warn(work.node, work.index); break;
        case Step::CloseFunction: close_function(); break;
      }
    }
    tables_.finish(state_, punctuation_);
  }

 private:
  void push(Step step, ExprId node, uint32_t context, uint32_t index = 0, ExprList list = {}) {
    room_for(stack_);
    stack_.push_back(Work{step, node, list, index, context});
  }
  void push_list(ExprList list, uint32_t context) {
    const auto items = tree_.items(list);
    for (size_t i = items.size(); i-- > 0;) push(Step::Visit, items[i], context);
  }

  // What the tables keep of a span, and its Range.
  TextSpan place(Span span) const { return boundaries_.text_span(span.start, span.end); }
  TextSpan node_place(ExprId id) const { return place(syntax::expr_span(tree_, id)); }
  Range range(TextSpan span) {
    return Range{positions_.position(span.start), positions_.position(span.end)};
  }
  Range range(Span span) { return range(place(span)); }
  Range node_range(ExprId id) { return range(syntax::expr_span(tree_, id)); }

  const std::string& scope(uint32_t context) const { return contexts_[context].function_name; }

  // Adds an occurrence of `name` in the function scope `scope` (the top level for every name
  // starting with ".").
  void record_reference(std::string_view name, NameId scope, TextSpan span) {
    if (name.starts_with('.')) scope = top_level_;
    tables_.reference(tables_.name(name), scope, span);
  }

  // The identifier's token text, or nothing when the node is not an identifier.
  std::optional<std::string_view> id_name(ExprId id) const {
    if (!id) return std::nullopt;
    const auto name = tree_.get_if<expr::Id>(id);
    if (!name) return std::nullopt;
    return tree_.token(name->token).token.text();
  }

  // A parameter's name `text`, at `span`, as a semantic token.
  void add_parameter_token(Span span, std::string_view text) {
    if (!boundaries_.contains(span.start)) return;
    const LinePosition at = positions_.position(span.start);
    const uint32_t length = syntax::column_count(text, column_unit(state_.positions.encoding()));
    state_.semantic_tokens.push_back(SemanticToken{at.line, at.column, length, 0, 0});
  }

  void visit(ExprId id, uint32_t context) {
    if (!id) return;
    const syntax::Expr node = tree_[id];
    switch (syntax::expr_kind(node)) {
      case ExprKind::Lit: {
        const syntax::SpannedToken token = tree_.token(std::get<expr::Lit>(node).token);
        if (token.token.kind != TokenKind::Symbol) return;
        const std::string_view rest = token.token.text().substr(1);
        if (rest.find('`') == std::string_view::npos) {
          record_reference(rest, contexts_[context].scope, place(token.span));
        }
        return;
      }
      case ExprKind::Nil:
      case ExprKind::DelayedArg: return;
      case ExprKind::Block: {
        const ExprList items = std::get<expr::Block>(node).items;
        if (!items.empty()) push(Step::BlockFrom, id, context, 0, items);
        return;
      }
      case ExprKind::Statement: push(Step::Visit, std::get<expr::Statement>(node).inner.expr, context); return;
      case ExprKind::Return: push(Step::Visit, std::get<expr::Return>(node).inner.expr, context); return;
      case ExprKind::Raise: push(Step::Visit, std::get<expr::Raise>(node).inner.expr, context); return;
      case ExprKind::Bracket: push(Step::Visit, std::get<expr::Bracket>(node).inner.expr, context); return;
      case ExprKind::Error:
        state_.diagnostics.push_back(Diagnostic{ordered(range(std::get<expr::Error>(node).span)),
                                                Severity::Error, "Error"});
        return;
      case ExprKind::Unary: {
        const auto& unary = std::get<expr::Unary>(node);
        push(Step::Visit, unary.rhs, context);
        push(Step::Visit, unary.op, context);
        return;
      }
      case ExprKind::Binary: {
        const auto& binary = std::get<expr::Binary>(node);
        push(Step::Visit, binary.rhs, context);
        push(Step::Visit, binary.lhs, context);
        return;
      }
      case ExprKind::Pair: {
        const auto& pair = std::get<expr::Pair>(node);
        push(Step::Visit, pair.value.expr, context);
        push(Step::Visit, pair.name, context);
        return;
      }
      case ExprKind::Assign: assign(id, std::get<expr::Assign>(node), context); return;
      case ExprKind::Id: identifier(std::get<expr::Id>(node), context); return;
      case ExprKind::Call: {
        const auto& call = std::get<expr::Call>(node);
        const auto args = tree_.items(call.args);
        for (size_t i = args.size(); i-- > 0;) {
          if (tree_.kind(args[i]) != ExprKind::DelayedArg) push(Step::Visit, args[i], context);
        }
        push(Step::RecordCall, id, context);
        push(Step::Visit, call.f, context);
        return;
      }
      case ExprKind::If: {
        const auto& branch = std::get<expr::If>(node);
        push(Step::Visit, branch.else_, context);
        push_body(id, branch.then, kEmptyIf, context);
        push(Step::Visit, branch.cond, context);
        return;
      }
      case ExprKind::While: {
        const auto& loop = std::get<expr::While>(node);
        push_body(id, loop.body, kEmptyWhile, context);
        push(Step::Visit, loop.cond, context);
        return;
      }
      case ExprKind::IfElse: {
        const auto& chain = std::get<expr::IfElse>(node);
        const uint32_t parts = chain.items.size;
        if (parts % 2 == 0 || parts < 3) {
          state_.diagnostics.push_back(warning_diagnostic(
              range(chain.span),
              fmt::format("Invalid if else block, requires odd number and at least 3 statements, "
                          "got {} statements",
                          parts)));
        }
        push_list(chain.items, context);
        return;
      }
      case ExprKind::Try: {
        const auto& attempt = std::get<expr::Try>(node);
        push(Step::Visit, attempt.catch_, context);
        push(Step::Visit, attempt.err_id, context);
        push(Step::Visit, attempt.try_, context);
        return;
      }
      case ExprKind::DataFrame: push_list(std::get<expr::DataFrame>(node).items, context); return;
      case ExprKind::Matrix: push_list(std::get<expr::Matrix>(node).items, context); return;
      case ExprKind::Dict: push_list(std::get<expr::Dict>(node).items, context); return;
      case ExprKind::List: push_list(std::get<expr::List>(node).items, context); return;
      case ExprKind::Query: {
        const expr::QuerySections& sections = tree_.sections(std::get<expr::Query>(node));
        if (sections.limit) push(Step::Visit, sections.limit, context);
        push_list(sections.where_, context);
        push_list(sections.by, context);
        push_list(sections.op, context);
        push(Step::Visit, sections.from, context);
        return;
      }
      case ExprKind::Fn: function(std::get<expr::Fn>(node), scope(context)); return;
    }
  }

  // The then-part of an if or the body of a while: its statements, or a warning over the
  // whole statement when it has none.
  void push_body(ExprId statement, ExprId body, Message empty, uint32_t context) {
    const auto block = body ? tree_.get_if<expr::Block>(body) : std::nullopt;
    if (block && !empty_block(block->items)) {
      push(Step::BlockFrom, body, context, 0, block->items);
    } else if (block) {
      push(Step::Warn, statement, context, empty);
    } else {
      push(Step::Visit, body, context);
    }
  }

  // No statements, or in ormel only the nil that every block without a closing ";" gets.
  bool empty_block(ExprList items) const {
    if (items.empty()) return true;
    return !brisel_ && items.size == 1 && tree_.kind(tree_.items(items)[0]) == ExprKind::Nil;
  }

  void warn(ExprId statement, uint32_t message) {
    state_.diagnostics.push_back(warning_diagnostic(
        node_range(statement),
        message == kEmptyIf ? "Empty block statement, nothing happens if the condition is true"
                            : "Empty block statement, nothing happens while the condition is true"));
  }

  // Walks the items of a block from `index` on. Nothing after a return or a raise runs: such
  // items are not walked, and a warning covers them unless they are only the block's implicit
  // empty value.
  void block_from(ExprList list, uint32_t index, uint32_t context) {
    const auto items = tree_.items(list);
    if (index > 0 && index < items.size()) {
      const ExprKind previous = tree_.kind(items[index - 1]);
      if (previous == ExprKind::Return || previous == ExprKind::Raise) {
        const bool only_nil = std::all_of(items.begin() + index, items.end(), [&](ExprId item) {
          return tree_.kind(item) == ExprKind::Nil;
        });
        const uint32_t start = syntax::expr_span(tree_, items[index]).start;
        const uint32_t end = syntax::expr_span(tree_, items.back()).end;
        if (!only_nil && start != end) {
          state_.diagnostics.push_back(
              warning_diagnostic(range(Span{start, end}), "Unreachable code"));
        }
        return;
      }
    }
    if (index >= items.size()) return;
    push(Step::BlockFrom, ExprId::none(), context, index + 1, list);
    push(Step::Visit, items[index], context);
  }

  void assign(ExprId id, const expr::Assign& node, uint32_t context) {
    const std::optional<std::string_view> name = id_name(node.id);
    if (!name) return;
    record_reference(*name, contexts_[context].scope, node_place(node.id));
    if (!node.indices.empty()) return;
    push(Step::Define, id, context);
    if (node.value && tree_.kind(node.value) == ExprKind::Fn) {
      tables_.function_range(NamedSpan{tables_.name(*name), node_place(node.value)});
      // The literal is walked in a scope named after the target; all that scope gives the
      // literal is its name.
      function(tree_.get<expr::Fn>(node.value), std::string(*name));
      return;
    }
    push(Step::Visit, node.value, context);
  }

  void define(ExprId id, uint32_t context) {
    const auto node = tree_.get<expr::Assign>(id);
    const std::string_view name = *id_name(node.id);
    SymbolKind kind = SymbolKind::Variable;
    if (node.value) {
      if (const auto literal = tree_.get_if<expr::Lit>(node.value)) {
        kind = literal_symbol_kind(tree_.token_kind(literal->token));
      } else if (tree_.kind(node.value) == ExprKind::Fn) {
        kind = SymbolKind::Function;
      }
    }
    const WalkContext& here = contexts_[context];
    const bool top_level = here.function_name.empty();
    tables_.definition(Definition{tables_.name(name), top_level ? kNoName : here.scope, kind,
                                  node_place(node.id)});
    if (top_level) return;
    contexts_[context].locals.assign(name, LocalBinding{node_place(node.id), false, false});
  }

  void identifier(const expr::Id& node, uint32_t context) {
    const syntax::SpannedToken token = tree_.token(node.token);
    // A name the source leaves out (the error name of a catch without one) occurs nowhere.
    if (token.span.start == token.span.end) return;
    const std::string_view name = token.token.text();
    WalkContext& here = contexts_[context];
    if (!here.function_name.empty()) {
      if (LocalBinding* local = here.locals.find(name)) {
        local->used = true;
        if (local->parameter) add_parameter_token(token.span, name);
      }
    }
    record_reference(name, here.scope, place(token.span));
  }

  void record_call(ExprId id, uint32_t context) {
    const auto call = tree_.get<expr::Call>(id);
    const std::optional<std::string_view> callee = id_name(call.f);
    if (callee && !callee->empty()) {
      const WalkContext& here = contexts_[context];
      const NameId caller = here.function_name.empty() ? tables_.name(kTopLevelCaller) : here.scope;
      tables_.call(CallEdge{caller, tables_.name(*callee), node_place(call.f)});
    }
    if (!callee) return;
    const auto args = tree_.items(call.args);
    for (uint32_t i = 0; i < args.size(); ++i) {
      if (tree_.kind(args[i]) == ExprKind::DelayedArg) {
        tables_.call_site(
            CallSite{syntax::expr_span(tree_, args[i]).start, tables_.name(*callee), i});
      }
    }
    if (args.empty()) {
      tables_.call_site(CallSite{call.args_span.start, tables_.name(*callee), 0});
    }
  }

  // A function literal met in a scope named `outer`.
  void function(const expr::Fn& node, std::string outer) {
    std::string name = std::move(outer);
    if (name.empty()) {
      // A literal outside any function gets a name of its own, and a range under that name, so
      // that the references of its parameters can be found from inside it.
      name = fmt::format("LAMBDA_{}_{}", node.span.start, node.span.end);
      tables_.lambda_range(NamedSpan{tables_.name(name), place(node.span)});
    }
    const NameId scope = tables_.name(name);
    std::vector<std::pair<std::string_view, Span>> params;
    for (const ExprId param : tree_.items(node.params)) {
      const auto id = tree_.get_if<expr::Id>(param);
      if (!id) continue;
      const syntax::SpannedToken token = tree_.token(id->token);
      params.emplace_back(token.token.text(), token.span);
    }
    std::vector<NameId> param_names;
    param_names.reserve(params.size());
    for (const auto& [param, span] : params) {
      param_names.push_back(tables_.name(param));
      tables_.definition(Definition{param_names.back(), scope, SymbolKind::Variable, place(span)});
    }
    for (const auto& [param, span] : params) {
      add_parameter_token(span, param);
      record_reference(param, scope, place(span));
    }
    const uint32_t inner = open_context(std::move(name), scope);
    for (const auto& [param, span] : params) {
      contexts_[inner].locals.assign(param, LocalBinding{place(span), false, true});
    }
    tables_.signature(scope, param_names);

    push(Step::CloseFunction, ExprId::none(), 0);
    push(Step::Visit, node.body, inner);
  }

  // Contexts nest as the functions do; one that closes leaves its memory for the next.
  uint32_t open_context(std::string function_name, NameId scope) {
    if (depth_ == contexts_.size()) contexts_.emplace_back();
    WalkContext& context = contexts_[depth_];
    context.function_name = std::move(function_name);
    context.scope = scope;
    context.locals.clear();
    return static_cast<uint32_t>(depth_++);
  }

  void close_function() {
    std::vector<TextSpan> unused;
    for (const auto& [name, binding] : contexts_[depth_ - 1].locals.entries()) {
      if (!binding.used && name.find('.') == std::string_view::npos) {
        unused.push_back(binding.place);
      }
    }
    // Boundaries are in the order of their positions.
    std::sort(unused.begin(), unused.end(), [](const TextSpan& a, const TextSpan& b) {
      return std::pair(a.start, a.end) < std::pair(b.start, b.end);
    });
    for (const TextSpan where : unused) {
      state_.diagnostics.push_back(
          warning_diagnostic(range(where), "Unused variable"));
    }
    --depth_;
  }

  DocumentState& state_;
  const TokenBoundaries& boundaries_;
  // The stored document's positions, met in about text order.
  syntax::LineIndex::Cursor positions_ = state_.positions.cursor();
  const ExprTree& tree_;
  bool brisel_;
  const syntax::Punctuation& punctuation_;
  TableBuilder tables_;
  NameId top_level_ = kNoName;  // the scope "" of the top level
  // contexts_[0, depth_) are open; a deque keeps them in place as it grows.
  std::deque<WalkContext> contexts_;
  size_t depth_ = 0;
  std::vector<Work> stack_;
};

}  // namespace

void encode_semantic_tokens(std::vector<SemanticToken>& tokens) {
  std::stable_sort(tokens.begin(), tokens.end(), [](const SemanticToken& a, const SemanticToken& b) {
    return std::pair(a.line, a.character) < std::pair(b.line, b.character);
  });
  uint32_t line = 0;
  uint32_t character = 0;
  for (SemanticToken& token : tokens) {
    const uint32_t delta_line = token.line - line;
    const uint32_t delta_start = delta_line == 0 ? token.character - character : token.character;
    line = token.line;
    character = token.character;
    token.line = delta_line;
    token.character = delta_start;
  }
}

void walk_program(DocumentState& state, const TokenBoundaries& boundaries,
                  const syntax::ExprTree& tree, syntax::Syntax syntax) {
  Walker(state, boundaries, tree, syntax).run();
}

}  // namespace tarn::server
