/*
 * Holds the out-of-line parts of ParseState: the constructor's buffer sizing, the lookahead scan
 * behind group_then_not, the pending-error bookkeeping, memo storage and replay, and assembly of
 * the final output. Each label pushes a Frame whose patterns and contexts sit at the end of the
 * shared patterns_ and contexts_ stacks. When the label finishes, apply_label rewrites that frame
 * and merge_top_frame_down folds it into the frame below, keeping the furthest failure. Memoised
 * rules copy their frame's outcome and recorded errors into the memo_ vectors, and replay_memo
 * pushes them back through replay_errors. finish_program turns frame 0, or the recorded errors,
 * into the ParseOutput.
 */
#include "syntax/internal/parser_kit.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tarn::syntax {

// ---- ParseState -------------------------------------------------------------------------------

ParseState::ParseState(const TokenList& tokens, size_t source_len, ParseOptions options,
                       bool exact)
    : tokens_(tokens.items()),
      source_(tokens.source()),
      source_len_(static_cast<uint32_t>(source_len)),
      options_(options),
      exact_(exact),
      stack_low_(detail::stack_low()),
      tree_(tokens) {
  // The vector is resized rather than reserved because frames_[depth_] is indexed directly;
  // push_error_frame doubles it when depth_ reaches the size, and frame 0 is the outermost pending
  // error that finish_program reads.
  frames_.resize(64);
  patterns_.reserve(256);
  contexts_.reserve(64);
  // Generous: pages that are never written cost no memory, and growing means copying.
  tree_.reserve(tokens.size() + tokens.size() / 4 + 16, tokens.size() + 16);
  scratch_.reserve(64);
  memo_entries_.reserve(256);
}

bool ParseState::group_then_not_slow(const Pattern& wanted, uint32_t limit) const {
  // The scan starts at the token after the next one and covers at most `limit` tokens. For
  // example, index_ 10 and limit 5 scan tokens 11 to 15, so end is 16.
  const size_t end = std::min<size_t>(tokens_.size(), size_t{index_} + 1 + limit);
  int depth = 0;
  for (size_t i = size_t{index_} + 1; i < end; ++i) {
    if (tokens_[i].kind != TokenKind::Punc) {
      // A non-punctuation token before any bracket has opened means the token after the next one
      // does not start a group.
      if (depth == 0) return false;  // no group here
      continue;
    }
    switch (tokens_[i].punc) {
      case '(':
      case '[':
      case '{': ++depth; break;
      case ')':
      case ']':
      case '}':
        // A closer at depth 0 drops depth to -1 and gives false. Otherwise the group has closed,
        // and the result is true when the following token is absent or is not the token of
        // `wanted`.
        if (--depth <= 0) {
          return depth == 0 && (i + 1 >= tokens_.size() || !is(tokens_[i + 1], wanted.token));
        }
        break;
      default:
        if (depth == 0) return false;
    }
  }
  // Reached when the limit or the input ran out while still inside the group.
  return false;
}

bool ParseState::end_check() {
  if (at_end()) return true;
  record_failure(&kEndOfInput);
  return false;
}

void ParseState::record_failure_slow(Frame& frame, const Pattern* expected) {
  // The caller only gets here for a first failure, or for one at or beyond the pending index. At
  // the label's start, any patterns are cleared because apply_label replaces them with the label
  // itself.
  if (index_ == frame.label_start) {
    // The label will replace whatever is expected at its own start: only presence counts.
    if (!frame.present) {
      frame.present = true;
      frame.index = index_;
      patterns_.resize(frame.patterns_begin);
      contexts_.resize(frame.contexts_begin);
    }
    return;
  }
  // At the same index the pattern is added once, so the patterns keep the order in which they were
  // first tried.
  if (frame.present && frame.index == index_) {
    auto begin = patterns_.begin() + frame.patterns_begin;
    if (std::find(begin, patterns_.end(), expected) == patterns_.end()) {
      patterns_.push_back(expected);
    }
    return;
  }
  // The failure is further than the pending one, so the earlier patterns and contexts are
  // discarded.
  frame.present = true;
  frame.index = index_;
  patterns_.resize(frame.patterns_begin);
  patterns_.push_back(expected);
  contexts_.resize(frame.contexts_begin);
}

// A further failure replaces the top frame's outcome and an equal one adds its missing patterns. A
// shorter one changes nothing, and neither do the incoming contexts at an equal index.
void ParseState::merge_into_top(uint32_t index, std::span<const Pattern* const> patterns,
                                std::span<const PendingContext> contexts) {
  Frame& top = frames_[depth_];
  if (!top.present || index > top.index) {
    top.present = true;
    top.index = index;
    patterns_.resize(top.patterns_begin);
    patterns_.insert(patterns_.end(), patterns.begin(), patterns.end());
    contexts_.resize(top.contexts_begin);
    contexts_.insert(contexts_.end(), contexts.begin(), contexts.end());
  } else if (index == top.index) {
    // Duplicates are searched only among the patterns the frame held before this merge, not among
    // those appended by it.
    const size_t own_end = patterns_.size();
    for (const Pattern* pattern : patterns) {
      auto begin = patterns_.begin() + top.patterns_begin;
      if (std::find(begin, begin + static_cast<ptrdiff_t>(own_end - top.patterns_begin),
                    pattern) == begin + static_cast<ptrdiff_t>(own_end - top.patterns_begin)) {
        patterns_.push_back(pattern);
      }
    }
  }
}

void ParseState::cut_recorded(size_t count) { recorded_.resize(count); }

namespace {
// Contexts are matched by label text, so the first context added under a given text wins and later
// ones with the same text are skipped.
void add_context(std::vector<Context>& contexts, std::string_view label, Span span) {
  for (const Context& c : contexts) {
    if (c.label == label) return;
  }
  contexts.push_back(Context{label, span});
}
}  // namespace

// A failure at the rule's start becomes "expected LABEL". For a context label, a failure further
// in gains a pending context, unless the frame already has one with the same text. Validation
// errors recorded inside the rule gain the context spanning start to cursor.
void ParseState::apply_label(const Label& label, uint32_t start, size_t recorded_before) {
  Frame& own = frames_[depth_];
  if (own.present) {
    if (own.index == start) {
      patterns_.resize(own.patterns_begin);
      patterns_.push_back(&label.pattern);
    } else if (label.context && own.index > start) {
      bool known = false;
      for (size_t i = own.contexts_begin; i < contexts_.size(); ++i) {
        known = known || contexts_[i].label->text() == label.text();
      }
      if (!known) contexts_.push_back(PendingContext{&label, start});
    }
  }
  if (label.context && recorded_.size() > recorded_before) {
    Span span = span_between(start, index_);
    for (size_t i = recorded_before; i < recorded_.size(); ++i) {
      add_context(recorded_[i].error.contexts, label.text(), span);
    }
  }
}

void ParseState::merge_top_frame_down() {
  const Frame own = frames_[depth_];
  --depth_;
  Frame& outer = frames_[depth_];
  // The outer frame's patterns and contexts end where the own frame's begin.
  if (own.present) {
    // Erasing the outer frame's own range slides the inner patterns and contexts down so that they
    // begin at outer.patterns_begin.
    if (!outer.present || own.index > outer.index) {
      outer.present = true;
      outer.index = own.index;
      patterns_.erase(patterns_.begin() + outer.patterns_begin,
                      patterns_.begin() + own.patterns_begin);
      contexts_.erase(contexts_.begin() + outer.contexts_begin,
                      contexts_.begin() + own.contexts_begin);
      return;
    }
    if (own.index == outer.index) {
      // `end` is the write position for an in-place compaction. For example, outer [a, b] and
      // inner [b, c] leave [a, b, c]. The inner contexts are dropped.
      size_t end = own.patterns_begin;
      for (size_t i = own.patterns_begin; i < patterns_.size(); ++i) {
        const Pattern* pattern = patterns_[i];
        auto begin = patterns_.begin() + outer.patterns_begin;
        if (std::find(begin, patterns_.begin() + static_cast<ptrdiff_t>(end), pattern) ==
            patterns_.begin() + static_cast<ptrdiff_t>(end)) {
          patterns_[end++] = pattern;
        }
      }
      patterns_.resize(end);
      contexts_.resize(own.contexts_begin);
      return;
    }
  }
  // An absent or shorter inner failure leaves the outer frame as it was.
  patterns_.resize(own.patterns_begin);
  contexts_.resize(own.contexts_begin);
}


void ParseState::replay_errors(const MemoErrors& entry) {
  if (entry.recorded_size > 0) {
    recorded_.insert(recorded_.end(), memo_recorded_.begin() + entry.recorded_begin,
                     memo_recorded_.begin() + entry.recorded_begin + entry.recorded_size);
  }
  // UINT32_MAX marks an entry stored without a pending error, from the quick run or from a frame
  // with no failure.
  if (entry.error_index != UINT32_MAX) {
    // Fold the rule's own error into the pending one, exactly as the label's last step did.
    merge_into_top(entry.error_index,
                   std::span<const Pattern* const>(memo_patterns_)
                       .subspan(entry.patterns_begin, entry.patterns_size),
                   std::span<const PendingContext>(memo_contexts_)
                       .subspan(entry.contexts_begin, entry.contexts_size));
  }
}

void ParseState::finish_label_memoised(MemoRule which, const Label& label, uint32_t start,
                                       size_t recorded_before, ExprId result) {
  // The label is applied first, so the stored entry holds the labelled error. The merge comes last
  // because store_memo reads the top frame.
  apply_label(label, start, recorded_before);
  store_memo(which, start, recorded_before, result);
  merge_top_frame_down();
}

void ParseState::store_memo(MemoRule which, uint32_t start, size_t recorded_before,
                            ExprId result) {
  MemoErrors entry;
  const Frame& own = frames_[depth_];
  // Only the exact run copies the frame's patterns and contexts. Their counts are narrowed to 16
  // bits.
  if (exact_ && own.present) {
    entry.error_index = own.index;
    entry.patterns_begin = static_cast<uint32_t>(memo_patterns_.size());
    entry.patterns_size = static_cast<uint16_t>(patterns_.size() - own.patterns_begin);
    memo_patterns_.insert(memo_patterns_.end(), patterns_.begin() + own.patterns_begin,
                          patterns_.end());
    entry.contexts_begin = static_cast<uint32_t>(memo_contexts_.size());
    entry.contexts_size = static_cast<uint16_t>(contexts_.size() - own.contexts_begin);
    memo_contexts_.insert(memo_contexts_.end(), contexts_.begin() + own.contexts_begin,
                          contexts_.end());
  }
  entry.recorded_begin = static_cast<uint32_t>(memo_recorded_.size());
  entry.recorded_size = static_cast<uint32_t>(recorded_.size() - recorded_before);
  if (entry.recorded_size > 0) {
    memo_recorded_.insert(memo_recorded_.end(),
                          recorded_.begin() + static_cast<ptrdiff_t>(recorded_before),
                          recorded_.end());
  }
  uint32_t errors = UINT32_MAX;
  // An entry with neither an error nor recorded errors takes no MemoErrors record and keeps
  // `errors` at UINT32_MAX.
  if (entry.error_index != UINT32_MAX || entry.recorded_size > 0) {
    errors = static_cast<uint32_t>(memo_errors_.size());
    memo_errors_.push_back(entry);
  }
  std::vector<uint32_t>& slots = memo_slots_[static_cast<int>(which)];
  const size_t offset = start - memo_base_;
  // Slots are offsets from memo_base_. Growth at least doubles the size, and the zero fill means
  // "no entry".
  if (slots.size() <= offset) slots.resize(std::max(offset + 1, slots.size() * 2), 0);
  add_memo_entry(which, start, result, errors);
}

// Only the slots that entries point at were set: clearing those is cheaper than clearing
// every slot up to the furthest one.
void ParseState::top_level_item_starts() {
  if (!options_.memoize) return;
  // Only the slots that entries point at are cleared. Moving memo_base_ to the cursor then
  // restarts the offsets from zero.
  for (const MemoEntry& entry : memo_entries_) {
    memo_slots_[static_cast<int>(entry.rule)][entry.start - memo_base_] = 0;
  }
  memo_base_ = index_;
  memo_entries_.clear();
  // store_memo adds to the other memo vectors only when it also pushes a MemoErrors record, so an
  // empty memo_errors_ means they are empty too.
  if (!memo_errors_.empty()) {
    memo_errors_.clear();
    memo_patterns_.clear();
    memo_contexts_.clear();
    memo_recorded_.clear();
  }
}

void ParseState::record_custom(std::string_view message, Span span) {
  ParseError error;
  error.span = span;
  error.custom = message;
  // The error carries no contexts yet; apply_label adds them when an enclosing context label
  // finishes.
  recorded_.push_back(Recorded{std::move(error)});
}

ParseOutput source_too_large() {
  ParseOutput output;
  ParseError error;
  // No span is set: there is no token to point at.
  error.custom = "source text of 4 GiB or more cannot be parsed";
  output.errors.push_back(std::move(error));
  return output;
}

ParseOutput ParseState::finish_program(ExprId block) {
  ParseOutput output;
  output.errors.reserve(recorded_.size() + 1);
  for (Recorded& r : recorded_) output.errors.push_back(std::move(r.error));
  // Swapping with an empty vector releases the capacity, which clear() would keep.
  std::vector<Recorded>().swap(recorded_);
  // The memo is of no further use: give its memory back before the tree moves out.
  for (std::vector<uint32_t>& slots : memo_slots_) std::vector<uint32_t>().swap(slots);
  memo_entries_.release();
  std::vector<MemoErrors>().swap(memo_errors_);
  std::vector<const Pattern*>().swap(memo_patterns_);
  std::vector<PendingContext>().swap(memo_contexts_);
  std::vector<Recorded>().swap(memo_recorded_);
  if (block) {
    tree_.set_root(block);
    output.program.emplace(std::move(tree_));
    return output;
  }
  // This path runs only when no program was built, which run_program allows only in the exact run.
  ParseError error;
  const Frame& pending = frames_[0];
  if (pending.present) {
    // A failure at a token reports that token as found. A failure past the last token gets the
    // empty end-of-input span and an empty Found.
    if (pending.index < tokens_.size()) {
      error.span = tokens_[pending.index].span;
      error.found = Found{Found::Kind::Token, lexed_token(source_, tokens_[pending.index]), 0};
    } else {
      error.span = end_of_input_span();
      error.found = Found{};
    }
    std::vector<Pattern> expected;
    // The expected patterns are copied by value, in the order they were tried.
    for (size_t i = pending.patterns_begin; i < patterns_.size(); ++i) expected.push_back(*patterns_[i]);
    error.expected = std::move(expected);
    for (size_t i = pending.contexts_begin; i < contexts_.size(); ++i) {
      error.contexts.push_back(Context{contexts_[i].label->text(),
                                       span_between(contexts_[i].start, pending.index)});
    }
  } else {
    // Without a pending failure, the error is an empty span at the cursor.
    error.span = span_between(index_, index_);
  }
  output.errors.push_back(std::move(error));
  return output;
}

}  // namespace tarn::syntax
