// The syntax tree shared by both grammars, the tree printer, the formatter and the server.
//
// A tree is a flat arena (`ExprTree`): nodes live in one array of words and refer to their
// children by `ExprId`; every node list is a range of one shared id array. So a tree is
// freed, copied and moved without recursion, a parse can keep a finished subtree (a memoised
// rule result) as one index, and walkers choose their own explicit stack (see
// `for_each_child`).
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

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/memory_ledger.h"
#include "syntax/token.h"

namespace tarn::syntax {

namespace detail {

// A growable array of trivially copyable items whose appends compile to a store and an
// increment: the parser appends nodes, list items and memo entries on its hottest paths, where
// the general vector's append is not inlined. Growing doubles the block (realloc, which moves
// large blocks by remapping them). Memory that was reserved but never written costs nothing, and
// is not drawn from the memory account: the items up to `capacity()` are, an eighth more at a
// time, within the block reserved. Growing past `kMaxSize` items throws std::length_error, and
// a draw the account refuses std::bad_alloc.
template <typename T, size_t kMaxSize = SIZE_MAX / sizeof(T)>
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
  ~PodVector() { free_block(); }
  void swap(PodVector& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(reserved_, other.reserved_);
    std::swap(drawn_, other.drawn_);
  }

  size_t size() const { return size_; }
  // The items that fit without growing; reserved(): those the block holds.
  size_t capacity() const { return capacity_; }
  size_t reserved() const { return reserved_; }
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
  // Appends `count` items for the caller to write and returns the first of them.
  [[gnu::always_inline]] T* extend(size_t count) {
    if (capacity_ - size_ < count) [[unlikely]] grow(count);
    T* out = data_ + size_;
    size_ += count;
    return out;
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
  // Reserves a block for `count` items, or for the most there may be; they are drawn from the
  // memory account as they are filled.
  void reserve(size_t count) {
    if (count > kMaxSize) count = kMaxSize;
    if (count > reserved_) set_reserved(count);
  }
  // Gives the memory back.
  void release() { PodVector().swap(*this); }

 private:
  // Blocks this large are mapped apart; from kHugeBytes on their pages may be huge ones (see
  // huge_pages.h): what is drawn for them covers the huge page the items end in, and the one the
  // block starts in.
  static constexpr size_t kMappedBytes = size_t{1} << 20;
  static constexpr size_t kHugePageBytes = size_t{2} << 20;
  static constexpr size_t kHugeBytes = 3 * kHugePageBytes;

  [[gnu::noinline]] void grow(size_t more) {
    if (more > kMaxSize - size_) throw std::length_error("an array outgrew its size limit");
    const size_t needed = size_ + more;
    if (needed > reserved_) {
      size_t wanted = reserved_ * 2 > 16 ? reserved_ * 2 : 16;
      if (wanted < needed) wanted = needed;
      set_reserved(wanted < kMaxSize ? wanted : kMaxSize);
    }
    // An eighth more than is needed, up to 4 MiB more, within the block.
    constexpr size_t kMostAhead = (size_t{4} << 20) / sizeof(T);
    size_t count = needed + (needed / 8 < kMostAhead ? needed / 8 : kMostAhead) + 16;
    if (count > reserved_) count = reserved_;
    draw_to(count);
  }
  // Draws the items up to `count` (no more than the block holds), to the end of the huge page
  // they end in where the block may have huge pages.
  void draw_to(size_t count) {
    size_t bytes = count * sizeof(T);
    if (reserved_ * sizeof(T) >= kHugeBytes) {
      const auto start = reinterpret_cast<uintptr_t>(data_);
      bytes = ((start + bytes + kHugePageBytes - 1) & ~uintptr_t{kHugePageBytes - 1}) - start;
    }
    if (bytes > drawn_) {
      memory_ledger::draw(bytes - drawn_);
      drawn_ = bytes;
    }
    capacity_ = count;
  }
  void set_reserved(size_t count) {
    void* moved = std::realloc(static_cast<void*>(data_), count * sizeof(T));
    if (moved == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(moved);
    reserved_ = count;
  }
  void free_block() {
    std::free(data_);
    if (drawn_ != 0) memory_ledger::give_back(drawn_, reserved_ * sizeof(T) < kMappedBytes);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // drawn from the account
  size_t reserved_ = 0;  // in the block
  size_t drawn_ = 0;     // bytes drawn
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
    return std::visit([&](const auto& alternative) { return add(alternative); }, node);
  }
  // Any other node type goes straight into the arena.
  template <typename T>
    requires(!std::is_same_v<T, Expr> && std::is_constructible_v<Expr, const T&>)
  ExprId add(const T& node) {
    return add_node(node);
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
    if (id.value < kLeafMark) return read_node(id.value);
    const TokenId token_id{id.value & ~kLeafMark};
    if (is_value_kind(token_kind(token_id))) return expr::Lit{token_id};
    return expr::Id{token_id};
  }

  // The node as a T, or nothing when it is another kind.
  template <typename T>
  std::optional<T> get_if(ExprId id) const {
    if (id.value < kLeafMark) {
      if ((nodes_[id.value] & kKindMask) != kind_of<T>()) return std::nullopt;
      return read<T>(id.value);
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
    if (id.value < kLeafMark) return static_cast<ExprKind>(nodes_[id.value] & kKindMask);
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

  // The size of the arena in words, a mark to `truncate` back to.
  size_t arena_size() const { return nodes_.size(); }
  // Drops the nodes added since arena_size() was `size` (nodes nothing refers to any more).
  void truncate(size_t size) {
    nodes_.shrink_to(size);
  }
  // Reserves room for up to `nodes` nodes; a large arena asks for huge pages (see expr.cc).
  void reserve(size_t nodes, size_t list_items);

 private:
  // A node in the arena is a head word and then the words of its fields, in the order of
  // `node_fields`, so that it takes only the room of its own fields (an Expr takes that of the
  // largest alternative). Its id is where its head word stands. The head holds the kind in
  // its low bits. Every node type but Lit and Id has a span of its own (the one expr_span
  // reads), which comes first: when it is short and not reversed, the head holds its length
  // and its end is left out, else the end follows the other fields.
  static constexpr uint32_t kKindMask = 31;
  static constexpr uint32_t kShortSpan = 32;
  static constexpr int kLengthShift = 6;
  static constexpr uint32_t kMaxShortLength = UINT32_MAX >> kLengthShift;
  static_assert(std::variant_size_v<Expr> <= kKindMask + 1);

  template <typename T, size_t I = 0>
  static constexpr uint32_t kind_of() {
    if constexpr (std::is_same_v<T, std::variant_alternative_t<I, Expr>>) {
      return I;
    } else {
      return kind_of<T, I + 1>();
    }
  }

  // The fields of a node (N is a node type, const or not), its own span first.
  template <typename N>
  static auto node_fields(N& n) {
    using T = std::remove_const_t<N>;
    if constexpr (std::is_same_v<T, expr::Lit> || std::is_same_v<T, expr::Id>) {
      return std::tie(n.token);
    } else if constexpr (std::is_same_v<T, expr::Nil> || std::is_same_v<T, expr::DelayedArg> ||
                         std::is_same_v<T, expr::Error>) {
      return std::tie(n.span);
    } else if constexpr (std::is_same_v<T, expr::Statement> || std::is_same_v<T, expr::Return> ||
                         std::is_same_v<T, expr::Raise> || std::is_same_v<T, expr::Bracket>) {
      return std::tie(n.inner.span, n.inner.expr);
    } else if constexpr (std::is_same_v<T, expr::Block> || std::is_same_v<T, expr::IfElse> ||
                         std::is_same_v<T, expr::DataFrame> || std::is_same_v<T, expr::Matrix> ||
                         std::is_same_v<T, expr::Dict> || std::is_same_v<T, expr::List>) {
      return std::tie(n.span, n.items);
    } else if constexpr (std::is_same_v<T, expr::Unary>) {
      return std::tie(n.span, n.op, n.rhs);
    } else if constexpr (std::is_same_v<T, expr::Binary>) {
      return std::tie(n.span, n.lhs, n.op, n.rhs);
    } else if constexpr (std::is_same_v<T, expr::Assign>) {
      return std::tie(n.span, n.id, n.indices, n.value);
    } else if constexpr (std::is_same_v<T, expr::Call>) {
      return std::tie(n.span, n.f, n.args, n.args_span);
    } else if constexpr (std::is_same_v<T, expr::If>) {
      return std::tie(n.span, n.cond, n.then, n.else_);
    } else if constexpr (std::is_same_v<T, expr::While>) {
      return std::tie(n.span, n.cond, n.body);
    } else if constexpr (std::is_same_v<T, expr::Try>) {
      return std::tie(n.span, n.try_, n.err_id, n.catch_);
    } else if constexpr (std::is_same_v<T, expr::Pair>) {
      return std::tie(n.value.span, n.name, n.value.expr);
    } else if constexpr (std::is_same_v<T, expr::Query>) {
      return std::tie(n.span, n.cmd, n.sections);
    } else {
      static_assert(std::is_same_v<T, expr::Fn>, "list the fields of the new node type");
      return std::tie(n.span, n.params, n.body);
    }
  }

  // One field as words, and back.
  static void put(uint32_t* out, uint32_t word) { out[0] = word; }
  static void put(uint32_t* out, ExprId id) { out[0] = id.value; }
  static void put(uint32_t* out, TokenId id) { out[0] = id.value; }
  static void put(uint32_t* out, expr::QueryCmd cmd) { out[0] = static_cast<uint32_t>(cmd); }
  static void put(uint32_t* out, ExprList list) {
    out[0] = list.begin;
    out[1] = list.size;
  }
  static void put(uint32_t* out, Span span) {
    out[0] = span.start;
    out[1] = span.end;
  }
  static void take(const uint32_t* in, uint32_t& word) { word = in[0]; }
  static void take(const uint32_t* in, ExprId& id) { id.value = in[0]; }
  static void take(const uint32_t* in, TokenId& id) { id.value = in[0]; }
  static void take(const uint32_t* in, expr::QueryCmd& cmd) {
    cmd = static_cast<expr::QueryCmd>(in[0]);
  }
  static void take(const uint32_t* in, ExprList& list) {
    list.begin = in[0];
    list.size = in[1];
  }
  static void take(const uint32_t* in, Span& span) {
    span.start = in[0];
    span.end = in[1];
  }
  // The words a field of type F takes.
  template <typename F>
  static constexpr size_t words_of() {
    return std::is_same_v<F, Span> || std::is_same_v<F, ExprList> ? 2 : 1;
  }
  // The words of the fields of T.
  template <typename T>
  static constexpr size_t field_words() {
    using Fields = decltype(node_fields(std::declval<T&>()));
    return []<size_t... I>(std::index_sequence<I...>) {
      return (words_of<std::remove_reference_t<std::tuple_element_t<I, Fields>>>() + ...);
    }(std::make_index_sequence<std::tuple_size_v<Fields>>());
  }
  template <typename T>
  static constexpr bool has_span() {
    return !std::is_same_v<T, expr::Lit> && !std::is_same_v<T, expr::Id>;
  }
  // Writes (or reads) the fields of a node from the `first`th on, one after the other.
  template <size_t first, typename Fields>
  static void put_fields(uint32_t* out, const Fields& fields) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      size_t at = 0;
      ((put(out + at, std::get<first + I>(fields)),
        at += words_of<std::remove_cvref_t<std::tuple_element_t<first + I, Fields>>>()),
       ...);
    }(std::make_index_sequence<std::tuple_size_v<Fields> - first>());
  }
  template <size_t first, typename Fields>
  static void take_fields(const uint32_t* in, const Fields& fields) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      size_t at = 0;
      ((take(in + at, std::get<first + I>(fields)),
        at += words_of<std::remove_cvref_t<std::tuple_element_t<first + I, Fields>>>()),
       ...);
    }(std::make_index_sequence<std::tuple_size_v<Fields> - first>());
  }

  // The parser adds a node for about every third token: the common case stays inline.
  template <typename T>
  ExprId add_node(const T& node) {
    static_assert(field_words<T>() == sizeof(T) / sizeof(uint32_t),
                  "node_fields lists every field of the node");
    const auto fields = node_fields(node);
    const size_t at = nodes_.size();
    if constexpr (has_span<T>()) {
      constexpr size_t kWords = 1 + field_words<T>();
      const Span span = std::get<0>(fields);
      // A reversed span wraps around to a length too large to be short.
      const uint32_t length = span.end - span.start;
      if (length <= kMaxShortLength) [[likely]] {
        uint32_t* out = nodes_.extend(kWords - 1);
        out[0] = kind_of<T>() | kShortSpan | length << kLengthShift;
        out[1] = span.start;
        put_fields<1>(out + 2, fields);
      } else {
        uint32_t* out = nodes_.extend(kWords);
        out[0] = kind_of<T>();
        out[1] = span.start;
        put_fields<1>(out + 2, fields);
        out[kWords - 1] = span.end;
      }
    } else {
      uint32_t* out = nodes_.extend(1 + field_words<T>());
      out[0] = kind_of<T>();
      put_fields<0>(out + 1, fields);
    }
    return ExprId{static_cast<uint32_t>(at)};
  }

  // The node at `at`, which is a T.
  template <typename T>
  T read(uint32_t at) const {
    const uint32_t* in = nodes_.data() + at;
    T node;
    const auto fields = node_fields(node);
    if constexpr (has_span<T>()) {
      Span& span = std::get<0>(fields);
      span.start = in[1];
      take_fields<1>(in + 2, fields);
      span.end = (in[0] & kShortSpan) != 0 ? in[1] + (in[0] >> kLengthShift)
                                           : in[field_words<T>()];
    } else {
      take_fields<0>(in + 1, fields);
    }
    return node;
  }
  Expr read_node(uint32_t at) const {
    switch (static_cast<ExprKind>(nodes_[at] & kKindMask)) {
      case ExprKind::Lit: return read<expr::Lit>(at);
      case ExprKind::Nil: return read<expr::Nil>(at);
      case ExprKind::DelayedArg: return read<expr::DelayedArg>(at);
      case ExprKind::Block: return read<expr::Block>(at);
      case ExprKind::Statement: return read<expr::Statement>(at);
      case ExprKind::Error: return read<expr::Error>(at);
      case ExprKind::Unary: return read<expr::Unary>(at);
      case ExprKind::Binary: return read<expr::Binary>(at);
      case ExprKind::Assign: return read<expr::Assign>(at);
      case ExprKind::Id: return read<expr::Id>(at);
      case ExprKind::Call: return read<expr::Call>(at);
      case ExprKind::If: return read<expr::If>(at);
      case ExprKind::While: return read<expr::While>(at);
      case ExprKind::IfElse: return read<expr::IfElse>(at);
      case ExprKind::Try: return read<expr::Try>(at);
      case ExprKind::Return: return read<expr::Return>(at);
      case ExprKind::Raise: return read<expr::Raise>(at);
      case ExprKind::Bracket: return read<expr::Bracket>(at);
      case ExprKind::DataFrame: return read<expr::DataFrame>(at);
      case ExprKind::Matrix: return read<expr::Matrix>(at);
      case ExprKind::Dict: return read<expr::Dict>(at);
      case ExprKind::List: return read<expr::List>(at);
      case ExprKind::Pair: return read<expr::Pair>(at);
      case ExprKind::Query: return read<expr::Query>(at);
      case ExprKind::Fn: return read<expr::Fn>(at);
    }
    __builtin_unreachable();
  }
  // The node's own span (see expr_span), read without making the node.
  friend Span expr_span(const ExprTree& tree, ExprId id);

  // Ids from the mark up (but for ExprId::kNone) are leaves: the mark and a TokenId.
  static constexpr uint32_t kLeafMark = uint32_t{1} << 31;
  static constexpr bool is_value_kind(TokenKind kind) { return kind <= TokenKind::Column; }
  bool leaf_fits(TokenId id) const {
    return id.value < kLeafMark - 1 && id.value < listed_tokens() + own_tokens_.size();
  }
  size_t listed_tokens() const { return tokens_.size(); }

  // Capped so that every node starts below the leaf mark.
  detail::PodVector<uint32_t, kLeafMark> nodes_;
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
