// The parsing kit: the state of one parse and the combinators that hand-written grammar rules
// are made of. Both grammars use it; their rules are plain member functions that return a
// result and leave the cursor where they stopped.
//
// Results. A rule returns something that converts to bool: `ExprId` (none = failure),
// `bool`, or `TokenMatch` (none = failure). A failing rule leaves the cursor where
// its last part stopped; the combinator around it (choice, optional, repeat, separated)
// restores what it needs. Restoring a mark also cuts the recorded (validation) errors back.
//
// Errors. One pending error per label frame keeps the furthest failure; failures at the same
// token index merge their expected patterns in the order tried. `labelled` implements the
// label rewrite (a failure at the rule's start expects just the label) and, for context
// labels, the " in LABEL at a..b" contexts. Never skip an alternative by looking ahead: every
// alternative that reaches the furthest token contributes to the error texts. A rule may
// name the tokens it can start with (`FirstSet`): when the next token is none of them, the
// rule would fail at its start and expect just its label, which is recorded without running
// it. The set may be larger than the truth, never smaller.
//
// Patterns are static objects compared by address: every token pattern the grammars expect
// is one of the `kPunc`, `kKeyword` and `kOp...` constants below, every label pattern lives in
// its `Label` constant. The pending errors keep pointers to them on one shared stack, and the
// found token, spans and texts are only worked out for the error that is handed back.
//
// Recursion. Enter every recursive rule through `recursive_rule`: it memoises the labelled
// rule by start token index (exact replay of node, end, own error and recorded errors) and
// moves to a fresh 1 MiB stack when less than 64 KiB remain. A self-referring rule that is not
// memoised goes through `guarded` instead. Rules that several alternatives parse again from
// the same token may be memoised too (`labelled_memoised`, or `memoised` for unlabelled ones).
// The memo only holds entries from the start of the current top-level statement on (see
// `top_level_item_starts`).
//
// Memory. Restoring a mark also drops the nodes made since, unless a memo entry made since may
// refer to them; so abandoned alternatives leave little behind in the tree.
//
// Writing a rule (a list of ids between brackets, labelled "list"):
//
//   constexpr Label kList = label("list");
//
//   ExprId list() {
//     return p.labelled(kList, first_punc('['), [&] {
//       Mark start = p.mark();
//       if (!p.expect(kPunc<'['>)) return ExprId::none();
//       ListBuilder items = p.begin_list();
//       p.separated(kPunc<','>, {.trailing = true}, [&] {
//         ExprId item = p.choice([&] { return inline_expr(); },
//                                [&] { return operator_as_identifier(); });
//         if (item) items.push(item);
//         return item;
//       });
//       if (!p.expect(kPunc<']'>)) return ExprId::none();
//       return p.make_node(expr::List{items.finish(), p.span_from(start)});
//     });
//   }
//
// Two runs. The tree of a successful parse depends only on which alternatives succeed, never
// on the pending error, so `parse_tokens` first runs the grammar in the quick mode, where
// failures record nothing and labels keep no frames. Only when that run yields no program, or
// a validation error survives in it, does a second run in the exact mode work out the errors.
// So no decision of a combinator may ever depend on the error state.
//
// The top level of a grammar is run by `parse_tokens` (see parser.h for the entry points).
// The kit is internal to the syntax library: its callers go through parser.h.
#pragma once

#include "support/fresh_stack.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "syntax/expr.h"
#include "syntax/internal/twins.h"
#include "syntax/parse_error.h"
#include "syntax/parser.h"
#include "syntax/token.h"

namespace tarn::syntax {

// A rule's label; context labels add " in LABEL at a..b" to failures past their start. Make
// each one a namespace-scope constant (see `label`): failures refer to it by address.
struct Label {
  Pattern pattern;  // Kind::Label with the static text
  bool context = false;
  std::string_view text() const { return pattern.text; }
};

constexpr Label label(std::string_view text, bool context = false) {
  return Label{Pattern{Pattern::Kind::Label, Token{}, 0, text}, context};
}

// A saved cursor: the token index, the number of recorded errors and the size of the arena.
struct Mark {
  uint32_t index = 0;
  uint32_t recorded = 0;
  uint32_t nodes = 0;
};

// Settings of a separated list; the defaults are those of nearly every list of the grammars.
struct Separated {
  size_t at_least = 0;
  size_t at_most = std::numeric_limits<size_t>::max();
  bool leading = false;
  bool trailing = false;
};

// The memoised rules of each grammar: the two recursive ones, and rules that several
// alternatives parse again from the same token.
enum class MemoRule : uint8_t { Statement, InlineExpr, Call, Operand, DataFrame, List, Bracket };
inline constexpr size_t kMemoRules = 7;

// The token patterns the grammars expect, one object each.
template <char32_t C>
inline constexpr Pattern kPunc{Pattern::Kind::Token, Token{TokenKind::Punc, C, {}}, 0, {}};
template <TokenKind K>
inline constexpr Pattern kKeyword{Pattern::Kind::Token, Token{K, 0, {}}, 0, {}};
inline constexpr Pattern kOpColon{Pattern::Kind::Token, Token{TokenKind::Op, 0, ":"}, 0, {}};
inline constexpr Pattern kOpDollar{Pattern::Kind::Token, Token{TokenKind::Op, 0, "$"}, 0, {}};
inline constexpr Pattern kSomethingElse{Pattern::Kind::SomethingElse, {}, 0, {}};
inline constexpr Pattern kEndOfInput{Pattern::Kind::EndOfInput, {}, 0, {}};

// A set of token classes a rule can start with: one bit per token kind, with the punctuation
// "(", "[" and "{" on bits of their own (other punctuation shares one bit).
struct FirstSet {
  uint64_t bits = 0;
  constexpr FirstSet operator|(FirstSet other) const { return FirstSet{bits | other.bits}; }
};
inline constexpr int kFirstPuncBit = 48;
constexpr FirstSet first_kind(TokenKind kind) {
  return FirstSet{uint64_t{1} << static_cast<int>(kind)};
}
constexpr FirstSet first_punc(char32_t c) {
  int bit = c == '(' ? 0 : c == '[' ? 1 : c == '{' ? 2 : 3;
  return FirstSet{uint64_t{1} << (kFirstPuncBit + bit)};
}
// Null .. Column.
constexpr FirstSet first_value() {
  return FirstSet{(uint64_t{1} << (static_cast<int>(TokenKind::Column) + 1)) - 1};
}
namespace detail {
struct PuncBits {
  uint64_t bits[128] = {};
  constexpr PuncBits() {
    for (int c = 0; c < 128; ++c) bits[c] = first_punc(static_cast<char32_t>(c)).bits;
  }
};
inline constexpr PuncBits kPuncBits{};
}  // namespace detail

// A matched token: its id in the parsed list, or none when the match failed.
struct TokenMatch {
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t index = kNone;
  explicit operator bool() const { return index != kNone; }
  TokenId id() const { return TokenId{index}; }
};

// For a Token or a LexedToken.
template <typename T>
[[gnu::always_inline]] inline uint64_t first_bit(const T& token) {
  if (token.kind != TokenKind::Punc) return uint64_t{1} << static_cast<int>(token.kind);
  return detail::kPuncBits.bits[static_cast<unsigned char>(token.punc) & 127];
}

namespace detail {
inline bool succeeded(bool r) { return r; }
inline bool succeeded(ExprId r) { return static_cast<bool>(r); }
inline bool succeeded(TokenMatch r) { return static_cast<bool>(r); }

using tarn::kMinStackRoom;
using tarn::run_on_fresh_stack;
using tarn::stack_low;
}  // namespace detail

class ParseState;

// An alternative of a choice with the tokens it can start with: larger than the truth is
// allowed, never smaller.
template <typename F>
struct Starting {
  FirstSet first;
  F& rule;
};
template <typename F>
Starting<F> starts(FirstSet first, F&& rule) {
  return Starting<F>{first, rule};
}

// Collects node ids for one list on the state's scratch stack. Builders nest like the rules
// that own them; one that is dropped without `finish` leaves nothing behind.
class ListBuilder {
 public:
  ListBuilder(const ListBuilder&) = delete;
  ListBuilder& operator=(const ListBuilder&) = delete;
  ~ListBuilder();

  void push(ExprId id);
  size_t size() const;
  std::span<const ExprId> items() const;
  // Copies the items, but for the first `skip`, into the tree as one list and empties the
  // builder.
  ExprList finish(size_t skip = 0);

 private:
  friend class ParseState;
  ListBuilder(ParseState& state, size_t base) : state_(state), base_(base) {}
  ParseState& state_;
  size_t base_;
};

class ParseState {
 public:
  // `exact`: keep the pending errors and contexts (else only the tree and the recorded errors).
  ParseState(const TokenList& tokens, size_t source_len, ParseOptions options = {},
             bool exact = true);
  ParseState(const ParseState&) = delete;
  ParseState& operator=(const ParseState&) = delete;

  // ---- Cursor and spans -------------------------------------------------------------------
  uint32_t index() const { return index_; }
  // Whether this is the quick run (no error bookkeeping). A rule may take a shorter way to the
  // same tree here, never to a different one. Prefer `choice_by_first`, which derives the
  // quick way from the alternatives' first tokens, to a quick way written by hand.
  bool quick() const { return !exact_; }
  // Whether the quick run takes the way of `twin` (see Twin).
  [[gnu::always_inline]] bool quick(Twin twin) const { return twin_on(twin) && !exact_; }
  bool at_end() const { return index_ >= tokens_.size(); }
  // The kind of the next token, which must exist (check `at_end` or `starts_with` first).
  TokenKind next_kind() const { return tokens_[index_].kind; }
  // The token at `index`, which must be in the list.
  Token token(TokenMatch match) const { return lexed_token(source_, tokens_[match.index]); }
  // Whether the next token is an identifier that the token of `wanted` does not follow.
  [[gnu::always_inline]] bool at_name_without(const Pattern& wanted) const {
    if (index_ >= tokens_.size() || tokens_[index_].kind != TokenKind::Id) return false;
    return index_ + 1 >= tokens_.size() || !is(tokens_[index_ + 1], wanted.token);
  }
  // Whether the token after the next one is absent or none of `first`.
  [[gnu::always_inline]] bool then_none_of(FirstSet first) const {
    return index_ + 1 >= tokens_.size() || (first_bit(tokens_[index_ + 1]) & first.bits) == 0;
  }
  // The same for an identifier followed by neither `one` nor `other`.
  [[gnu::always_inline]] bool at_name_without(const Pattern& one, const Pattern& other) const {
    if (!at_name_without(one)) return false;
    return index_ + 1 >= tokens_.size() || !is(tokens_[index_ + 1], other.token);
  }
  // Whether the token after the next one opens a bracket group that closes within `limit`
  // tokens and is followed by something other than the token of `wanted`. Every rule consumes
  // brackets in matching pairs, so a rule that reads that group ends where this count of all
  // bracket kinds first comes back to zero. (False also when the group is longer.)
  bool group_then_not(const Pattern& wanted, uint32_t limit) const {
    if (index_ + 1 >= tokens_.size() || tokens_[index_ + 1].kind != TokenKind::Punc) return false;
    return group_then_not_slow(wanted, limit);
  }
  [[gnu::always_inline]] Mark mark() const {
    return Mark{index_, static_cast<uint32_t>(recorded_.size()),
                static_cast<uint32_t>(tree_.arena_size())};
  }
  // Goes back to `m`: the recorded errors since are cut, and so are the nodes made since
  // unless a memo entry may refer to them.
  [[gnu::always_inline]] void restore(Mark m) {
    index_ = m.index;
    if (recorded_.size() > m.recorded) cut_recorded(m.recorded);
    uint32_t keep = m.nodes > kept_nodes_ ? m.nodes : kept_nodes_;
    if (tree_.arena_size() > keep) tree_.truncate(keep);
  }
  // The span of a rule that started at `start` and has run up to the cursor: from the start
  // of the token at `start` (the end position past the last token) to the end of the last
  // consumed token (the end position before any). Empty rules may have start > end.
  Span span_from(Mark start) const { return span_between(start.index, index_); }
  Span span_between(uint32_t start_index, uint32_t end_index) const {
    uint32_t start = start_index < tokens_.size() ? tokens_[start_index].span.start : source_len_;
    uint32_t end = end_index > 0 ? tokens_[end_index - 1].span.end : source_len_;
    return Span{start, end};
  }
  Span end_of_input_span() const { return Span{source_len_, source_len_}; }

  // ---- Token matches ------------------------------------------------------------------------
  // Consumes the token of the token pattern `wanted` (one of the constants above), else
  // records "expected wanted" and fails.
  [[gnu::always_inline]] TokenMatch expect(const Pattern& wanted) {
    if (index_ < tokens_.size() && is(tokens_[index_], wanted.token)) return TokenMatch{index_++};
    record_failure(&wanted);
    return TokenMatch{};
  }
  // Token-class match: consumes a token whose kind `accepts`, else records "something else".
  template <typename Accepts>
  TokenMatch select(Accepts&& accepts) {
    if (index_ < tokens_.size() && accepts(tokens_[index_].kind)) return TokenMatch{index_++};
    record_failure(&kSomethingElse);
    return TokenMatch{};
  }
  // Succeeds when no token is left, else records "expected end of input".
  bool end_check();
  // Whether the next token is one that `first` holds.
  [[gnu::always_inline]] bool starts_with(FirstSet first) const {
    return index_ < tokens_.size() && (first_bit(tokens_[index_]) & first.bits) != 0;
  }

  // ---- Combinators --------------------------------------------------------------------------
  // Ordered choice: the first alternative that succeeds wins; the cursor (and recorded
  // errors) go back to the start before each later alternative. All alternatives return the
  // same type.
  template <typename First, typename... Rest>
  auto choice(First&& first, Rest&&... rest) {
    Mark start = mark();
    auto result = first();
    if (detail::succeeded(result)) return result;
    ((restore(start), result = rest(), detail::succeeded(result)) || ...);
    return result;
  }

  // The same over alternatives that name the tokens they can start with (see `starts`). The
  // exact run tries every one in order, for the patterns each expects; the quick run only
  // those that the next token can start, as the others would fail at their start.
  template <typename First, typename... Rest>
  auto choice_by_first(Starting<First> first, Starting<Rest>... rest) {
    if (exact_) return choice(first.rule, rest.rule...);
    using Result = decltype(first.rule());
    const Mark start = mark();
    const uint64_t next = index_ < tokens_.size() ? first_bit(tokens_[index_]) : 0;
    bool tried = false;
    Result result{};
    auto attempt = [&](FirstSet set, auto& rule) {
      if ((next & set.bits) == 0) return false;
      if (tried) restore(start);
      tried = true;
      result = rule();
      return detail::succeeded(result);
    };
    attempt(first.first, first.rule) || (attempt(rest.first, rest.rule) || ...);
    return result;
  }

  // Optional part: on failure the cursor goes back and the (failed) result is returned; the
  // caller treats it as "absent". The failure stays in the pending error.
  template <typename F>
  auto optional(F&& part) {
    Mark start = mark();
    auto result = part();
    if (!detail::succeeded(result)) restore(start);
    return result;
  }

  // Repeats `item` while fewer than `at_most` were taken; the failing attempt is undone.
  // Succeeds when at least `at_least` items were taken.
  template <typename F>
  bool repeat(size_t at_least, size_t at_most, F&& item) {
    size_t taken = 0;
    while (taken < at_most) {
      Mark before = mark();
      if (!detail::succeeded(item())) {
        restore(before);
        break;
      }
      ++taken;
    }
    return taken >= at_least;
  }

  // Items separated by the token pattern `separator`, with restore points around each
  // separator.
  template <typename F>
  bool separated(const Pattern& separator, Separated settings, F&& item) {
    size_t taken = 0;
    while (taken < settings.at_most) {
      Mark before_separator = mark();
      if (taken == 0) {
        if (settings.leading && !expect(separator)) restore(before_separator);
      } else if (!expect(separator)) {
        restore(before_separator);
        return taken >= settings.at_least;
      }
      Mark before_item = mark();
      if (detail::succeeded(item())) {
        ++taken;
        continue;
      }
      if (taken < settings.at_least) {
        restore(before_separator);
        return false;
      }
      restore(settings.trailing ? before_item : before_separator);
      return true;
    }
    return true;
  }

  // Runs `rule` under `label`: its failures start from no pending error, a failure at the
  // rule's first token expects just the label, a context label adds its context to failures
  // further in and to the errors recorded inside; the outcome then merges into the pending
  // error that was set aside.
  template <typename F>
  auto labelled(const Label& label, F&& rule) {
    if (!exact_) return rule();
    const uint32_t start = index_;
    const size_t recorded_before = recorded_.size();
    push_error_frame(start);
    auto result = rule();
    finish_label(label, start, recorded_before);
    return result;
  }
  // The same for a rule that can only start with a token of `first`.
  template <typename F>
  auto labelled(const Label& label, FirstSet first, F&& rule) {
    if (!starts_with(first)) {
      record_failure(&label.pattern);
      return decltype(rule()){};
    }
    return labelled(label, rule);
  }

  // A labelled rule that is one token-class match, where `first` is exactly the tokens it
  // accepts: as `labelled(label, first, [&] { return select(...); })`, without a frame.
  TokenMatch token_rule(const Label& label, FirstSet first) {
    if (!starts_with(first)) {
      record_failure(&label.pattern);
      return TokenMatch{};
    }
    return TokenMatch{index_++};
  }

  // Runs `rule` directly when the stack has room, else on a fresh stack.
  template <typename F>
  auto guarded(F&& rule) {
    // Enough room when the bound is known and 64 KiB or more lie above it.
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (stack_low_ != 0 && here >= stack_low_ && here - stack_low_ >= detail::kMinStackRoom) {
      return rule();
    }
    using Result = decltype(rule());
    struct Call {
      std::remove_reference_t<F>* rule;
      uintptr_t* stack_low;
      std::optional<Result> result;
    } call{&rule, &stack_low_, std::nullopt};
    const uintptr_t outer_low = stack_low_;
    detail::run_on_fresh_stack(
        [](void* arg) {
          auto* c = static_cast<Call*>(arg);
          *c->stack_low = detail::stack_low();  // the fresh stack's own bound
          c->result.emplace((*c->rule)());
        },
        &call);
    stack_low_ = outer_low;
    return *call.result;
  }

  // A recursive, labelled, memoised rule (`statement`, `inline_expr`) that can only start
  // with a token of `first`: a cache hit replays the rule's whole effect from the same start
  // index without running it.
  template <typename F>
  ExprId recursive_rule(MemoRule which, const Label& label, FirstSet first, F&& rule) {
    return labelled_memoised(which, label, first, [&] { return guarded(rule); });
  }
  // The same for a labelled rule that is not recursive but parsed again from the same token
  // by several alternatives.
  template <typename F>
  ExprId labelled_memoised(MemoRule which, const Label& label, FirstSet first, F&& rule) {
    if (!starts_with(first)) {
      record_failure(&label.pattern);
      return ExprId::none();
    }
    if (!options_.memoize) return labelled(label, rule);
    if (ExprId hit; replay_memo(which, hit)) return hit;
    if (!exact_) return run_memoised_quick(which, rule);
    const uint32_t start = index_;
    const size_t recorded_before = recorded_.size();
    push_error_frame(start);
    ExprId result = rule();
    finish_label_memoised(which, label, start, recorded_before, result);
    return result;
  }

  // An unlabelled rule (returning ExprId) memoised by start index: it runs under an error
  // frame of its own that keeps every pattern, and the frame's outcome is merged into the
  // pending error, on the first run and on every replay alike.
  template <typename F>
  ExprId memoised(MemoRule which, F&& rule) {
    if (!options_.memoize) return rule();
    if (ExprId hit; replay_memo(which, hit)) return hit;
    if (!exact_) return run_memoised_quick(which, rule);
    const uint32_t start = index_;
    const size_t recorded_before = recorded_.size();
    push_error_frame(UINT32_MAX);
    ExprId result = rule();
    store_memo(which, start, recorded_before, result);
    merge_top_frame_down();
    return result;
  }

  // ---- Validations --------------------------------------------------------------------------
  // Records a validation error with `message` (static text, kept as a view) at `span`; it is
  // cut again when an enclosing alternative is abandoned, and gains the contexts of the
  // enclosing context labels.
  void record_custom(std::string_view message, Span span);


  // ---- Nodes ----------------------------------------------------------------------------------
  ExprTree& tree() { return tree_; }
  template <typename Node>
  ExprId make_node(const Node& node) {
    return tree_.add(node);
  }
  ListBuilder begin_list() { return ListBuilder(*this, scratch_.size()); }

  // ---- Driver -----------------------------------------------------------------------------------
  // Runs the top-level rule `statements(ListBuilder&) -> bool` from the first token, wraps
  // its list in a Block (span: start of the first token to the end of the last consumed
  // one), requires the end of input and assembles the output. Call once per state. A quick
  // state gives nothing when it has no program or a recorded error: the exact run decides.
  template <typename F>
  std::optional<ParseOutput> run_program(F&& statements) {
    ListBuilder list = begin_list();
    ExprId block;
    if (statements(list)) {
      block = make_node(expr::Block{list.finish(), span_between(0, index_)});
      if (!end_check()) block = ExprId::none();
    }
    if (!exact_ && (!block || !recorded_.empty())) return std::nullopt;
    return finish_program(block);
  }

  // A top-level statement starts here: no rule goes back before it any more, so the memo
  // entries of earlier start indices are dropped.
  void top_level_item_starts();

 private:
  friend class ListBuilder;

  // The pending error of one label frame: its patterns are patterns_[patterns_begin, the next
  // frame's patterns_begin), the top frame's up to the end; contexts alike.
  struct Frame {
    uint32_t label_start = UINT32_MAX;  // start index of the label that owns this frame
    uint32_t index = 0;                 // token index of the failure, when present
    bool present = false;
    uint32_t patterns_begin = 0;
    uint32_t contexts_begin = 0;
  };
  // A context label around the pending error: it spans from `start` to the error's index.
  struct PendingContext {
    const Label* label;
    uint32_t start;
  };
  // A validation error.
  struct Recorded {
    ParseError error;
  };
  // What a memoised rule left behind at one start index. Most entries (all of the quick run's)
  // have no error to replay: those are kept apart, in `memo_errors_`.
  struct MemoEntry {
    ExprId result;
    uint32_t end_index = 0;
    uint32_t start = 0;                  // token index, to clear the slot again
    uint32_t errors = UINT32_MAX;        // index in memo_errors_, UINT32_MAX: none
    MemoRule rule = MemoRule::Statement;
  };
  struct MemoErrors {
    uint32_t error_index = UINT32_MAX;  // UINT32_MAX: no error
    uint32_t patterns_begin = 0;
    uint32_t contexts_begin = 0;
    uint32_t recorded_begin = 0;
    uint16_t patterns_size = 0;
    uint16_t contexts_size = 0;
    uint32_t recorded_size = 0;
  };

  [[gnu::always_inline]] void record_failure(const Pattern* expected) {
    if (!exact_) return;
    Frame& frame = frames_[depth_];
    // A failure short of the pending one changes nothing, nor does a second failure at the
    // label's own start.
    if (frame.present && (frame.index > index_ || index_ == frame.label_start)) return;
    record_failure_slow(frame, expected);
  }
  [[gnu::always_inline]] void push_error_frame(uint32_t label_start) {
    if (++depth_ == frames_.size()) frames_.resize(depth_ * 2);
    frames_[depth_] = Frame{label_start, 0, false, static_cast<uint32_t>(patterns_.size()),
                            static_cast<uint32_t>(contexts_.size())};
  }
  [[gnu::always_inline]] void finish_label(const Label& label, uint32_t start,
                                           size_t recorded_before) {
    // A frame without a failure holds no patterns or contexts: nothing to merge.
    if (!frames_[depth_].present && !(label.context && recorded_.size() > recorded_before)) {
      --depth_;
      return;
    }
    apply_label(label, start, recorded_before);
    merge_top_frame_down();
  }
  void cut_recorded(size_t count);
  bool group_then_not_slow(const Pattern& wanted, uint32_t limit) const;
  void record_failure_slow(Frame& frame, const Pattern* expected);
  // Folds a failure at `index` with `patterns` and `contexts` into the top frame.
  void merge_into_top(uint32_t index, std::span<const Pattern* const> patterns,
                      std::span<const PendingContext> contexts);
  void apply_label(const Label& label, uint32_t start, size_t recorded_before);
  void merge_top_frame_down();
  // Whether `which` has a memo entry at the cursor; when it has, replays it into `result`.
  [[gnu::always_inline]] bool replay_memo(MemoRule which, ExprId& result) {
    const std::vector<uint32_t>& slots = memo_slots_[static_cast<int>(which)];
    const size_t offset = index_ - memo_base_;
    if (offset >= slots.size() || slots[offset] == 0) return false;
    const MemoEntry& entry = memo_entries_[slots[offset] - 1];
    index_ = entry.end_index;
    result = entry.result;
    if (entry.errors != UINT32_MAX) replay_errors(memo_errors_[entry.errors]);
    return true;
  }
  void replay_errors(const MemoErrors& errors);
  // The quick run of a memoised rule: no error frame, only the result and the end to keep.
  template <typename F>
  [[gnu::always_inline]] ExprId run_memoised_quick(MemoRule which, F&& rule) {
    const uint32_t start = index_;
    const size_t recorded_before = recorded_.size();
    ExprId result = rule();
    store_memo_quick(which, start, recorded_before, result);
    return result;
  }
  // Appends an entry for `which` at `start` ending at the cursor and points the slot at it.
  [[gnu::always_inline]] void add_memo_entry(MemoRule which, uint32_t start, ExprId result,
                                             uint32_t errors) {
    memo_entries_.push_back(MemoEntry{result, index_, start, errors, which});
    memo_slots_[static_cast<int>(which)][start - memo_base_] =
        static_cast<uint32_t>(memo_entries_.size());
    // The result (and any node it refers to) must survive the restores of enclosing rules;
    // a failure refers to no node.
    if (result) kept_nodes_ = static_cast<uint32_t>(tree_.arena_size());
  }
  void finish_label_memoised(MemoRule which, const Label& label, uint32_t start,
                             size_t recorded_before, ExprId result);
  void store_memo(MemoRule which, uint32_t start, size_t recorded_before, ExprId result);
  // The quick run's store: no pending error exists, and usually nothing was recorded, so the
  // entry is just the result and the end.
  [[gnu::always_inline]] void store_memo_quick(MemoRule which, uint32_t start,
                                               size_t recorded_before, ExprId result) {
    const std::vector<uint32_t>& slots = memo_slots_[static_cast<int>(which)];
    if (recorded_.size() != recorded_before || start - memo_base_ >= slots.size()) {
      store_memo(which, start, recorded_before, result);
      return;
    }
    add_memo_entry(which, start, result, UINT32_MAX);
  }
  ParseOutput finish_program(ExprId block);

  // Whether the listed token `t` is the token of a pattern: the same kind, and the same
  // character or text where the kind has one.
  [[gnu::always_inline]] bool is(const LexedToken& t, const Token& wanted) const {
    if (t.kind != wanted.kind) return false;
    if (t.kind == TokenKind::Punc) return t.punc == wanted.punc;
    if (!carries_text(t.kind)) return true;
    const std::string_view text = wanted.text();
    return t.span.end - t.span.start == text.size() &&
           std::memcmp(source_.data() + t.span.start, text.data(), text.size()) == 0;
  }

  std::span<const LexedToken> tokens_;
  std::string_view source_;
  uint32_t source_len_;  // at most kMaxSourceBytes (see parse_tokens)
  ParseOptions options_;
  bool exact_;
  uint32_t index_ = 0;
  uintptr_t stack_low_;  // of the stack the parse runs on now (see guarded)

  std::vector<Frame> frames_;  // frames_[depth_] is the pending error of the current label
  size_t depth_ = 0;
  std::vector<const Pattern*> patterns_;
  std::vector<PendingContext> contexts_;
  std::vector<Recorded> recorded_;

  ExprTree tree_;
  uint32_t kept_nodes_ = 0;  // nodes below this may be memo results: never cut
  detail::PodVector<ExprId> scratch_;

  // Memo slots per token index from memo_base_ on: entry number + 1, 0 = none.
  uint32_t memo_base_ = 0;
  std::vector<uint32_t> memo_slots_[kMemoRules];
  detail::PodVector<MemoEntry> memo_entries_;  // every entry whose slot is set
  std::vector<MemoErrors> memo_errors_;
  std::vector<const Pattern*> memo_patterns_;
  std::vector<PendingContext> memo_contexts_;
  std::vector<Recorded> memo_recorded_;
};

// The output for a source longer than spans can hold: no program and one error.
ParseOutput source_too_large();

inline void ListBuilder::push(ExprId id) { state_.scratch_.push_back(id); }
inline ListBuilder::~ListBuilder() { state_.scratch_.shrink_to(base_); }
inline size_t ListBuilder::size() const { return state_.scratch_.size() - base_; }
inline std::span<const ExprId> ListBuilder::items() const {
  return {state_.scratch_.data() + base_, state_.scratch_.size() - base_};
}
inline ExprList ListBuilder::finish(size_t skip) {
  ExprList list = state_.tree_.add_outside_list(items().subspan(skip));
  state_.scratch_.shrink_to(base_);
  return list;
}

// Parses `tokens` with a grammar's top-level rule, `statements(ParseState&, ListBuilder&) ->
// bool`: first in the quick mode, then, when that gives no answer, in the exact mode.
template <typename Statements>
ParseOutput parse_tokens(const TokenList& tokens, size_t source_len,
                         ParseOptions options, Statements&& statements) {
  if (source_len > kMaxSourceBytes) return source_too_large();
  auto run = [&](bool exact) {
    ParseState state(tokens, source_len, options, exact);
    return state.run_program([&](ListBuilder& list) { return statements(state, list); });
  };
  if (!options.exact_only) {
    if (std::optional<ParseOutput> quick = run(false)) return std::move(*quick);
  }
  return std::move(*run(true));
}

}  // namespace tarn::syntax
