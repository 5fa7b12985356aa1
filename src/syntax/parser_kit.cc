/*
 * Holds the bookkeeping that both grammars' parsers share: a scratch stack that ListBuilder
 * borrows to gather list items, and a ParseState that walks the token span, builds the tree and
 * keeps the farthest failure for the syntax error. Failures live in a stack of Pending frames, one
 * per open label: push_error_frame opens one, and finish_label or finish_label_memoised rewords or
 * annotates it and folds it into the frame below. At a fold the farther index wins and a tie
 * merges the expectations. Memoised rules store their outcome by start index, so replay_memo can
 * repeat the same effects without reparsing. finish_program turns the recorded errors and frame 0
 * into the output, and the detail helpers let deep recursion check its stack room and continue on
 * a fresh stack.
 */
#include "syntax/parser_kit.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace tarn::syntax {
namespace detail {
namespace {

// stack_is_low reports the stack as low once less than this much room is left below the current
// frame.
constexpr size_t kMinStackRoom = 64 * 1024;
constexpr size_t kFreshStackSize = 1024 * 1024;

// The lowest usable address of this thread's stack, or 0 when it cannot be known.
struct StackBounds {
  // Set by the first lookup whether it succeeds or not, so each thread asks pthread at most once
  // and a failed lookup leaves low at 0.
  bool looked_up = false;
  uintptr_t low = 0;
};
thread_local StackBounds this_thread_stack;

uintptr_t stack_low() {
  if (!this_thread_stack.looked_up) {
    this_thread_stack.looked_up = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        size_t guard = 0;
        pthread_attr_getguardsize(&attr, &guard);
        // The guard size is added to the reported low address, so the room counted never reaches
        // into the guard area.
        this_thread_stack.low = reinterpret_cast<uintptr_t>(addr) + guard;
      }
      pthread_attr_destroy(&attr);
    }
  }
  return this_thread_stack.low;
}

struct FreshStackCall {
  void (*fn)(void*);
  void* arg;
};

void* fresh_stack_entry(void* raw) {
  auto* call = static_cast<FreshStackCall*>(raw);
  call->fn(call->arg);
  return nullptr;
}

}  // namespace

bool stack_is_low() {
  uintptr_t low = stack_low();
  // A stack that cannot be measured is treated as out of room.
  if (low == 0) return true;
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // This assumes a stack that grows toward lower addresses, so the room is here minus low; testing
  // here < low first keeps the unsigned subtraction from wrapping.
  return here < low || here - low < kMinStackRoom;
}

// The fresh stack belongs to a thread of its own that runs the call while this one waits:
// the simplest switch that sanitizers, debuggers and thread-local state all understand.
void run_on_fresh_stack(void (*fn)(void*), void* arg) {
  // call lives in this frame, which stays alive until the join, so the new thread can read it
  // through the pointer it is given.
  FreshStackCall call{fn, arg};
  pthread_attr_t attr;
  bool started = false;
  pthread_t thread;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, kFreshStackSize) == 0) {
      started = pthread_create(&thread, &attr, fresh_stack_entry, &call) == 0;
    }
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    // No thread to be had: carry on here rather than fail the parse.
    fn(arg);
    return;
  }
  // Blocks until fn has returned on the other thread, so to the caller the call behaves like a
  // direct one.
  pthread_join(thread, nullptr);
}

}  // namespace detail

// ---- ListBuilder ------------------------------------------------------------------------------

ListBuilder::~ListBuilder() {
  // Drops whatever this builder pushed but did not finish or take. The check stops resize from
  // adding items when the stack is already at or below base_.
  if (state_.scratch_.size() > base_) state_.scratch_.resize(base_);
}

void ListBuilder::push(ExprId id) { state_.scratch_.push_back(id); }

// Builders nest on one scratch vector and each sees the items from base_ up, so an inner builder
// must finish or be destroyed before its outer one pushes again.
size_t ListBuilder::size() const { return state_.scratch_.size() - base_; }

std::span<const ExprId> ListBuilder::items() const {
  return std::span<const ExprId>(state_.scratch_).subspan(base_);
}

ExprList ListBuilder::finish() {
  // Hands the items to the tree as one list, then pops them off the shared stack so the outer
  // builder's items are on top again.
  ExprList list = state_.tree_.add_list(items());
  state_.scratch_.resize(base_);
  return list;
}

std::vector<ExprId> ListBuilder::take() {
  std::vector<ExprId> out(state_.scratch_.begin() + static_cast<ptrdiff_t>(base_),
                          state_.scratch_.end());
  state_.scratch_.resize(base_);
  return out;
}

// ---- ParseState -------------------------------------------------------------------------------

ParseState::ParseState(std::span<const SpannedToken> tokens, size_t source_len,
                       ParseOptions options)
    : tokens_(tokens), source_len_(source_len), options_(options) {
  // Eight frames to start; push_error_frame doubles the vector whenever the depth reaches its
  // size.
  frames_.resize(8);
  if (options_.memoize) {
    // One slot per start index, plus one for the end of input. 0 means no entry and any other
    // value is an entry index plus one. With memoize off the slots stay empty, so the memo calls
    // must not be used then.
    memo_slots_[0].assign(tokens.size() + 1, 0);
    memo_slots_[1].assign(tokens.size() + 1, 0);
  }
  tree_.reserve(tokens.size() + 16, tokens.size() / 2 + 16);
  scratch_.reserve(64);
}

Span ParseState::span_between(uint32_t start_index, uint32_t end_index) const {
  // An index past the last token starts at the end of the text, and an end index of 0 ends there.
  // Otherwise the span runs from the start token's start to the end of the token before end_index:
  // span_between(1, 3) covers tokens 1 and 2.
  size_t start = start_index < tokens_.size() ? tokens_[start_index].span.start : source_len_;
  size_t end = end_index > 0 ? tokens_[end_index - 1].span.end : source_len_;
  return Span{start, end};
}

const SpannedToken* ParseState::expect(const Token& wanted) {
  const SpannedToken* token = peek();
  if (token != nullptr && token->token == wanted) {
    ++index_;
    return token;
  }
  record_failure(Pattern{Pattern::Kind::Token, wanted, 0, {}});
  return nullptr;
}

bool ParseState::end_check() {
  if (at_end()) return true;
  record_failure(Pattern{Pattern::Kind::EndOfInput, {}, 0, {}});
  return false;
}

void ParseState::record_failure(Pattern expected) {
  Pending& pending = frames_[depth_];
  // Only the farthest failure is kept, so one behind the pending one is ignored.
  if (pending.present && pending.index > index_) return;
  if (index_ == pending.label_start) {
    // The label will replace whatever is expected at its own start: only presence counts.
    if (!pending.present) {
      pending.present = true;
      pending.index = index_;
      pending.expected.clear();
      pending.contexts.clear();
      if (const SpannedToken* token = peek()) {
        pending.span = token->span;
        pending.found = Found{Found::Kind::Token, token->token, 0};
      } else {
        pending.span = end_of_input_span();
        pending.found = Found{};
      }
    }
    return;
  }
  // A tie at the same index adds the pattern once, so the error lists every alternative tried at
  // that position.
  if (pending.present && pending.index == index_) {
    if (std::find(pending.expected.begin(), pending.expected.end(), expected) ==
        pending.expected.end()) {
      pending.expected.push_back(expected);
    }
    return;
  }
  // This failure is the first or lies farther than the pending one. It replaces the frame with
  // this single expectation and with what was found there, a token or the end of input.
  pending.present = true;
  pending.index = index_;
  if (const SpannedToken* token = peek()) {
    pending.span = token->span;
    pending.found = Found{Found::Kind::Token, token->token, 0};
  } else {
    pending.span = end_of_input_span();
    pending.found = Found{};
  }
  pending.expected.clear();
  pending.expected.push_back(expected);
  pending.contexts.clear();
}

void ParseState::push_error_frame(uint32_t label_start) {
  ++depth_;
  // With size 8 and depth 8, for example, the vector grows to 16.
  if (frames_.size() <= depth_) frames_.resize(depth_ * 2);
  Pending& frame = frames_[depth_];
  frame.present = false;
  frame.label_start = label_start;
  frame.expected.clear();
  frame.contexts.clear();
}

namespace {
void add_context(std::vector<Context>& contexts, std::string_view label, Span span) {
  for (const Context& c : contexts) {
    // One context per label text; the first span given is the one kept.
    if (c.label == label) return;
  }
  contexts.push_back(Context{label, span});
}
}  // namespace

void ParseState::apply_label(Label label, uint32_t start, size_t recorded_before) {
  Pending& own = frames_[depth_];
  if (own.present) {
    // A failure right at the label's start is reported as the label itself, in place of the tokens
    // expected there.
    if (own.index == start) {
      own.expected.clear();
      own.expected.push_back(Pattern{Pattern::Kind::Label, {}, 0, label.text});
    } else if (label.context && own.index > start) {
      add_context(own.contexts, label.text, span_between(start, own.index));
    }
  }
  // Errors recorded inside the label also gain the context, with the span the label consumed.
  if (label.context && recorded_.size() > recorded_before) {
    Span span = span_between(start, index_);
    for (size_t i = recorded_before; i < recorded_.size(); ++i) {
      add_context(recorded_[i].error.contexts, label.text, span);
    }
  }
}

void ParseState::merge_top_frame_down() {
  Pending& own = frames_[depth_];
  Pending& outer = frames_[depth_ - 1];
  --depth_;
  if (!own.present) return;
  // The farther failure wins. After the swap, the outer frame keeps its own label_start, since
  // that belongs to its place on the stack.
  if (!outer.present || own.index > outer.index) {
    const uint32_t outer_start = outer.label_start;
    std::swap(outer, own);
    outer.label_start = outer_start;
    return;
  }
  // A nearer failure is dropped, and a tie merges the expected patterns without duplicates.
  if (own.index < outer.index) return;
  for (const Pattern& pattern : own.expected) {
    if (std::find(outer.expected.begin(), outer.expected.end(), pattern) ==
        outer.expected.end()) {
      outer.expected.push_back(pattern);
    }
  }
}

void ParseState::finish_label(Label label, uint32_t start, size_t recorded_before) {
  apply_label(label, start, recorded_before);
  merge_top_frame_down();
}

std::optional<ExprId> ParseState::replay_memo(MemoRule which) {
  uint32_t slot = memo_slots_[static_cast<int>(which)][index_];
  // Slot 0 means the rule has not run from this index yet, so the caller parses it for real.
  if (slot == 0) return std::nullopt;
  const MemoEntry& entry = memo_entries_[slot - 1];
  index_ = entry.end_index;
  // Errors recorded while the rule ran are pushed again, in their order.
  for (uint32_t i = 0; i < entry.recorded_size; ++i) {
    recorded_.push_back(memo_recorded_[entry.recorded_begin + i]);
  }
  if (entry.has_error) {
    // Fold the rule's own error into the pending one, exactly as the label's last step did.
    Pending& outer = frames_[depth_];
    auto patterns = std::span<const Pattern>(memo_patterns_)
                        .subspan(entry.patterns_begin, entry.patterns_size);
    if (!outer.present || entry.error_index > outer.index) {
      outer.present = true;
      outer.index = entry.error_index;
      outer.span = entry.error_span;
      outer.found = entry.error_found;
      outer.expected.assign(patterns.begin(), patterns.end());
      auto contexts = std::span<const Context>(memo_contexts_)
                          .subspan(entry.contexts_begin, entry.contexts_size);
      outer.contexts.assign(contexts.begin(), contexts.end());
    } else if (entry.error_index == outer.index) {
      for (const Pattern& pattern : patterns) {
        if (std::find(outer.expected.begin(), outer.expected.end(), pattern) ==
            outer.expected.end()) {
          outer.expected.push_back(pattern);
        }
      }
    }
  }
  return entry.result;
}

void ParseState::finish_label_memoised(MemoRule which, Label label, uint32_t start,
                                       size_t recorded_before, ExprId result) {
  apply_label(label, start, recorded_before);
  // The entry takes a snapshot of the labelled frame before it merges down, so a replay can fold
  // it into whatever frame is on top at that time.
  MemoEntry entry;
  entry.result = result;
  entry.end_index = index_;
  const Pending& own = frames_[depth_];
  if (own.present) {
    entry.has_error = true;
    entry.error_index = own.index;
    entry.error_span = own.span;
    entry.error_found = own.found;
    entry.patterns_begin = static_cast<uint32_t>(memo_patterns_.size());
    entry.patterns_size = static_cast<uint32_t>(own.expected.size());
    memo_patterns_.insert(memo_patterns_.end(), own.expected.begin(), own.expected.end());
    entry.contexts_begin = static_cast<uint32_t>(memo_contexts_.size());
    entry.contexts_size = static_cast<uint32_t>(own.contexts.size());
    memo_contexts_.insert(memo_contexts_.end(), own.contexts.begin(), own.contexts.end());
  }
  entry.recorded_begin = static_cast<uint32_t>(memo_recorded_.size());
  entry.recorded_size = static_cast<uint32_t>(recorded_.size() - recorded_before);
  memo_recorded_.insert(memo_recorded_.end(),
                        recorded_.begin() + static_cast<ptrdiff_t>(recorded_before),
                        recorded_.end());
  memo_entries_.push_back(std::move(entry));
  // Stored 1-based so that 0 in a slot can keep meaning empty.
  memo_slots_[static_cast<int>(which)][start] = static_cast<uint32_t>(memo_entries_.size());
  merge_top_frame_down();
}

void ParseState::record_custom(std::string message, Span span, Mark rule_start) {
  ParseError error;
  error.span = span;
  error.custom = std::move(message);
  recorded_.push_back(Recorded{std::move(error), rule_start.index});
}

ParseOutput ParseState::finish_program(ExprId block) {
  ParseOutput output;
  output.errors.reserve(recorded_.size() + 1);
  // Recorded errors come first, in the order they were recorded.
  for (Recorded& r : recorded_) output.errors.push_back(std::move(r.error));
  recorded_.clear();
  if (block) {
    tree_.set_root(block);
    // tree_ is moved into the output, so finish_program is the state's last step.
    output.program.emplace(std::move(tree_));
    return output;
  }
  ParseError error;
  const Pending& pending = frames_[0];
  if (pending.present) {
    error.span = pending.span;
    error.found = pending.found;
    error.expected = pending.expected;
    error.contexts = pending.contexts;
  } else {
    // No failure was recorded, so the error carries only the span at the stop position, with
    // nothing expected or found.
    error.span = span_between(index_, index_);
  }
  output.errors.push_back(std::move(error));
  return output;
}

}  // namespace tarn::syntax
