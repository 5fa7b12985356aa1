// The syntax tree shared by both grammars, the tree printer, the formatter and the server.
//
// A tree is a flat arena (`ExprTree`): nodes live in one array and refer to their children
// by `ExprId`; every node list is a range of one shared id array. So a tree is freed, copied
// and moved without recursion, a parse can keep a finished subtree (a memoised rule result)
// as one index, and walkers choose their own explicit stack (see `for_each_child`).
//
// Nodes that stand for a token (`Lit`, `Id`, `Binary::op`) keep its `TokenId`, an index into
// the token list that was parsed: read the token with `tree.token(id)`. So that list, and the
// source text its tokens view, must outlive the tree. About half the nodes of a program are
// `Lit` and `Id` leaves; these take no room in the arena: their id is the token's id with a
// mark, and reading such an id makes the node on the spot. So nodes are read by value
// (`tree[id]`, `get`, `get_if`), never by reference. A parse may leave unreachable nodes
// behind in the arena (attempts that an ordered choice abandoned); walk from `root()`, never
// over all nodes.
//
// Reading a tree:
//
//   const ExprTree& tree = *output.program;
//   for (ExprId statement : tree.items(tree.get<expr::Block>(tree.root()).items)) {
//     if (const std::optional<expr::Assign> assign = tree.get_if<expr::Assign>(statement)) {
//       if (const std::optional<expr::Id> name = tree.get_if<expr::Id>(assign->id)) {
//         std::string_view text = tree.token(name->token).token.text();
//         ...
//       }
//     }
//   }
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "syntax/token.h"

namespace tarn::syntax {

namespace detail {

// A growable array of trivially copyable items whose appends compile to a store and an
// increment: the parser appends nodes, list items and memo entries on its hottest paths, where
// the general vector's append is not inlined. Growing doubles the block (realloc, which moves
// large blocks by remapping them). Memory that was reserved but never written costs nothing.
template <typename T>
class PodVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  PodVector() = default;
  PodVector(const PodVector& other) { *this = other; }
  PodVector(PodVector&& other) noexcept { swap(other); }
  PodVector& operator=(const PodVector& other) {
    if (this == &other) return *this;
    size_ = 0;
    append(other.data_, other.size_);
    return *this;
  }
  PodVector& operator=(PodVector&& other) noexcept {
    PodVector(std::move(other)).swap(*this);
    return *this;
  }
  ~PodVector() { std::free(data_); }
  void swap(PodVector& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& back() { return data_[size_ - 1]; }
  void pop_back() { --size_; }

  [[gnu::always_inline]] void push_back(const T& item) {
    if (size_ == capacity_) [[unlikely]] grow(1);
    data_[size_++] = item;
  }
  [[gnu::always_inline]] void append(const T* items, size_t count) {
    if (capacity_ - size_ < count) [[unlikely]] grow(count);
    T* out = data_ + size_;
    size_ += count;
    // Most lists are short: a few moves beat a call.
    switch (count) {
      case 3: out[2] = items[2]; [[fallthrough]];
      case 2: out[1] = items[1]; [[fallthrough]];
      case 1: out[0] = items[0]; [[fallthrough]];
      case 0: return;
      default: std::memcpy(static_cast<void*>(out), items, count * sizeof(T));
    }
  }
  // Drops the items from `count` on; `count` must not exceed the size.
  void shrink_to(size_t count) { size_ = count; }
  void clear() { size_ = 0; }
  void reserve(size_t count) {
    if (count > capacity_) set_capacity(count);
  }
  // Gives the memory back.
  void release() { PodVector().swap(*this); }

 private:
  [[gnu::noinline]] void grow(size_t more) {
    size_t wanted = capacity_ * 2 > 16 ? capacity_ * 2 : 16;
    if (wanted - size_ < more) wanted = size_ + more;
    set_capacity(wanted);
  }
  void set_capacity(size_t count) {
    void* moved = std::realloc(static_cast<void*>(data_), count * sizeof(T));
    if (moved == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(moved);
    capacity_ = count;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace detail

// Index of a node in its tree; a default-made id refers to no node.
struct ExprId {
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t value = kNone;

  static constexpr ExprId none() { return ExprId{}; }
  explicit operator bool() const { return value != kNone; }
  friend bool operator==(ExprId, ExprId) = default;
};

// A token of the parsed list, or, past its end, one the tree holds itself (a name the source
// leaves out).
struct TokenId {
  uint32_t value = 0;
  friend bool operator==(TokenId, TokenId) = default;
};

// A node list: a range of the tree's shared id array, in source order.
struct ExprList {
  uint32_t begin = 0;
  uint32_t size = 0;
  bool empty() const { return size == 0; }
};

// A node together with the span of the rule that produced it (which may differ from the
// node's own span).
struct SpannedExpr {
  ExprId expr;
  Span span;
};

namespace expr {

struct Lit { TokenId token; };          // one of the thirteen value tokens
struct Nil { Span span; };              // an empty value
struct DelayedArg { Span span; };       // an omitted argument
struct Block { ExprList items; Span span; };
struct Statement { SpannedExpr inner; };  // a statement written without ";"
struct Error { Span span; };            // never built by the grammars; the formatter prints nothing for it and the server's tree walk reports it
struct Unary { Span span; ExprId op; ExprId rhs; };
struct Binary { Span span; ExprId lhs; TokenId op; ExprId rhs; };
struct Assign { Span span; ExprId id; ExprList indices; ExprId value; };
struct Id { TokenId token; };           // an identifier token, or an operator token as a name
struct Call { Span span; ExprId f; ExprList args; Span args_span; };
struct If { Span span; ExprId cond; ExprId then; ExprId else_; };
struct While { Span span; ExprId cond; ExprId body; };
struct IfElse { ExprList items; Span span; };
struct Try { Span span; ExprId try_; ExprId err_id; ExprId catch_; };
struct Return { SpannedExpr inner; };
struct Raise { SpannedExpr inner; };
struct Bracket { SpannedExpr inner; };
struct DataFrame { ExprList items; Span span; };
struct Matrix { ExprList items; Span span; };
struct Dict { ExprList items; Span span; };  // items are Pair nodes
struct List { ExprList items; Span span; };
struct Pair { ExprId name; SpannedExpr value; };  // no span of its own: the value's span
enum class QueryCmd : uint8_t { Select, Update, Delete };
// The parts of a query, kept beside the nodes (read them with `tree.sections(query)`) so that
// the rare query does not make every node larger.
struct QuerySections {
  ExprList op;
  ExprList by;
  ExprId from;
  ExprList where_;
  ExprId limit;  // none when there is no limit clause
};
struct Query { Span span; QueryCmd cmd; uint32_t sections; };
struct Fn { Span span; ExprList params; ExprId body; };

}  // namespace expr

// Alternative order is the tag order that consumers switch on (see ExprKind).
using Expr = std::variant<expr::Lit, expr::Nil, expr::DelayedArg, expr::Block, expr::Statement,
                          expr::Error, expr::Unary, expr::Binary, expr::Assign, expr::Id,
                          expr::Call, expr::If, expr::While, expr::IfElse, expr::Try, expr::Return,
                          expr::Raise, expr::Bracket, expr::DataFrame, expr::Matrix, expr::Dict,
                          expr::List, expr::Pair, expr::Query, expr::Fn>;

enum class ExprKind : uint8_t {
  Lit, Nil, DelayedArg, Block, Statement, Error, Unary, Binary, Assign, Id, Call, If, While,
  IfElse, Try, Return, Raise, Bracket, DataFrame, Matrix, Dict, List, Pair, Query, Fn,
};

static_assert(sizeof(Expr) <= 32, "a tree has about one node per token");

inline ExprKind expr_kind(const Expr& node) { return static_cast<ExprKind>(node.index()); }

// "Select", "Update" or "Delete".
std::string_view query_cmd_name(expr::QueryCmd cmd);

class ExprTree {
 public:
  ExprTree() = default;
  // `tokens`: the list the nodes' TokenIds index (it must outlive the tree).
  explicit ExprTree(const TokenList& tokens) : tokens_(tokens.items()), source_(tokens.source()) {}

  ExprId add(const Expr& node) {
    if (const auto* lit = std::get_if<expr::Lit>(&node)) return add(*lit);
    if (const auto* name = std::get_if<expr::Id>(&node)) return add(*name);
    return add_node(node);
  }
  // Any other node type goes straight into the arena.
  template <typename T>
    requires(!std::is_same_v<T, Expr> && std::is_constructible_v<Expr, const T&>)
  ExprId add(const T& node) {
    return add_node(Expr{node});
  }
  // Copies `items` (and then `extra`, when given) into one new list.
  ExprList add_list(std::span<const ExprId> items, ExprId extra = ExprId::none());
  // The same for items that are not in this tree's lists (the parser's scratch stack).
  ExprList add_outside_list(std::span<const ExprId> items) {
    const ExprList list{static_cast<uint32_t>(list_items_.size()),
                        static_cast<uint32_t>(items.size())};
    list_items_.append(items.data(), items.size());
    return list;
  }

  // A Lit of a value token or an Id of any other token is kept in its id alone (see above).
  ExprId add(expr::Lit node) {
    if (leaf_fits(node.token) && is_value_kind(token_kind(node.token))) {
      return ExprId{kLeafMark | node.token.value};
    }
    return add_node(node);
  }
  ExprId add(expr::Id node) {
    if (leaf_fits(node.token) && !is_value_kind(token_kind(node.token))) {
      return ExprId{kLeafMark | node.token.value};
    }
    return add_node(node);
  }

  Expr operator[](ExprId id) const {
    if (id.value < kLeafMark) return nodes_[id.value];
    const TokenId token_id{id.value & ~kLeafMark};
    if (is_value_kind(token_kind(token_id))) return expr::Lit{token_id};
    return expr::Id{token_id};
  }

  // The node as a T, or nothing when it is another kind.
  template <typename T>
  std::optional<T> get_if(ExprId id) const {
    if (id.value < kLeafMark) {
      if (const T* node = std::get_if<T>(&nodes_[id.value])) return *node;
      return std::nullopt;
    }
    if constexpr (std::is_same_v<T, expr::Lit> || std::is_same_v<T, expr::Id>) {
      const Expr leaf = (*this)[id];
      if (const T* node = std::get_if<T>(&leaf)) return *node;
    }
    return std::nullopt;
  }
  // The node, which must be a T.
  template <typename T>
  T get(ExprId id) const { return get_if<T>(id).value(); }
  ExprKind kind(ExprId id) const {
    if (id.value < kLeafMark) return expr_kind(nodes_[id.value]);
    return is_value_kind(token_kind(TokenId{id.value & ~kLeafMark})) ? ExprKind::Lit
                                                                      : ExprKind::Id;
  }

  std::span<const ExprId> items(ExprList list) const {
    return {list_items_.data() + list.begin, list.size};
  }

  SpannedToken token(TokenId id) const {
    const size_t listed = listed_tokens();
    if (id.value >= listed) return own_tokens_[id.value - listed];
    return SpannedToken{lexed_token(source_, tokens_[id.value]), tokens_[id.value].span};
  }
  TokenKind token_kind(TokenId id) const {
    const size_t listed = listed_tokens();
    return id.value < listed ? tokens_[id.value].kind
                             : own_tokens_[id.value - listed].token.kind;
  }
  // Keeps a token that is not in the parsed list.
  TokenId add_token(const SpannedToken& token) {
    own_tokens_.push_back(token);
    return TokenId{static_cast<uint32_t>(listed_tokens() + own_tokens_.size() - 1)};
  }

  const expr::QuerySections& sections(const expr::Query& query) const {
    return sections_[query.sections];
  }
  uint32_t add_sections(const expr::QuerySections& sections) {
    sections_.push_back(sections);
    return static_cast<uint32_t>(sections_.size() - 1);
  }

  // The program node (a Block) of a parse result.
  ExprId root() const { return root_; }
  void set_root(ExprId id) { root_ = id; }

  size_t node_count() const { return nodes_.size(); }
  // Drops the nodes from `count` on (nodes nothing refers to any more).
  void truncate(size_t count) {
    nodes_.shrink_to(count);
  }
  // Reserves room; a large arena asks for huge pages (see expr.cc).
  void reserve(size_t nodes, size_t list_items);

 private:
  // The parser adds a node for about every third token: the common case stays inline.
  ExprId add_node(const Expr& node) {
    nodes_.push_back(node);
    return ExprId{static_cast<uint32_t>(nodes_.size() - 1)};
  }

  // Ids from the mark up (but for ExprId::kNone) are leaves: the mark and a TokenId.
  static constexpr uint32_t kLeafMark = uint32_t{1} << 31;
  static constexpr bool is_value_kind(TokenKind kind) { return kind <= TokenKind::Column; }
  bool leaf_fits(TokenId id) const {
    return id.value < kLeafMark - 1 && id.value < listed_tokens() + own_tokens_.size();
  }
  size_t listed_tokens() const { return tokens_.size(); }

  detail::PodVector<Expr> nodes_;
  detail::PodVector<ExprId> list_items_;
  std::span<const LexedToken> tokens_;  // of the parsed list
  std::string_view source_;
  std::vector<SpannedToken> own_tokens_;
  std::vector<expr::QuerySections> sections_;
  ExprId root_;
};

// The node's span, read without computation: the token's for Lit and Id, the stored span for
// Statement, Return, Raise, Bracket and for a Pair's value, else the node's own span.
Span expr_span(const ExprTree& tree, ExprId id);

// Follows the names of Pair nodes down to the innermost name and returns its span (the
// formatter's fit tests start a pair there).
Span expr_key_span(const ExprTree& tree, ExprId id);

// Builds a Block of `items` with `span`, first appending a Nil at (span.end - 1) when the list
// is empty or its last item is not a Statement.
ExprId push_implicit_nil(ExprTree& tree, std::span<const ExprId> items, Span span);

// Calls `visit(ExprId child)` for every direct child of `id`, in declaration order (the order
// the tree printer shows them). An absent Query limit is skipped.
template <typename Visit>
void for_each_child(const ExprTree& tree, ExprId id, Visit&& visit) {
  auto each = [&](ExprList list) {
    for (ExprId child : tree.items(list)) visit(child);
  };
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, expr::Block> || std::is_same_v<T, expr::IfElse> ||
                      std::is_same_v<T, expr::DataFrame> || std::is_same_v<T, expr::Matrix> ||
                      std::is_same_v<T, expr::Dict> || std::is_same_v<T, expr::List>) {
          each(node.items);
        } else if constexpr (std::is_same_v<T, expr::Statement> ||
                             std::is_same_v<T, expr::Return> || std::is_same_v<T, expr::Raise> ||
                             std::is_same_v<T, expr::Bracket>) {
          visit(node.inner.expr);
        } else if constexpr (std::is_same_v<T, expr::Unary>) {
          visit(node.op);
          visit(node.rhs);
        } else if constexpr (std::is_same_v<T, expr::Binary>) {
          visit(node.lhs);
          visit(node.rhs);
        } else if constexpr (std::is_same_v<T, expr::Assign>) {
          visit(node.id);
          each(node.indices);
          visit(node.value);
        } else if constexpr (std::is_same_v<T, expr::Call>) {
          visit(node.f);
          each(node.args);
        } else if constexpr (std::is_same_v<T, expr::If>) {
          visit(node.cond);
          visit(node.then);
          visit(node.else_);
        } else if constexpr (std::is_same_v<T, expr::While>) {
          visit(node.cond);
          visit(node.body);
        } else if constexpr (std::is_same_v<T, expr::Try>) {
          visit(node.try_);
          visit(node.err_id);
          visit(node.catch_);
        } else if constexpr (std::is_same_v<T, expr::Pair>) {
          visit(node.name);
          visit(node.value.expr);
        } else if constexpr (std::is_same_v<T, expr::Query>) {
          const expr::QuerySections& sections = tree.sections(node);
          each(sections.op);
          each(sections.by);
          visit(sections.from);
          each(sections.where_);
          if (sections.limit) visit(sections.limit);
        } else if constexpr (std::is_same_v<T, expr::Fn>) {
          each(node.params);
          visit(node.body);
        }
      },
      tree[id]);
}

}  // namespace tarn::syntax
