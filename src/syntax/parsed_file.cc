#include "syntax/parsed_file.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "syntax/lexer.h"
#include "syntax/parser.h"

namespace tarn::syntax {

struct ParsedFile::State {
  Syntax syntax = Syntax::Ormel;
  // Never moved once the state is built: the token lists, the tree and the line index view it.
  // Shared, so that what is built from the file can keep it after the file is gone. Never null
  // once the state is built.
  std::shared_ptr<const std::string> text;
  bool lexed = false;
  TokenList tokens;
  TokenList comments;
  std::optional<ExprTree> tree;
  std::vector<ParseError> lex_errors;
  std::vector<ParseError> parse_errors;
  // Built on first use: a command that reads no position (`fmt` of a file that formats) never
  // pays for it. Copies share the state across threads, hence the once-flag.
  mutable std::once_flag lines_built;
  mutable std::shared_ptr<const LineIndex> lines;
};

ParsedFile parse_file(Syntax syntax, std::string text) {
  auto state = std::make_shared<ParsedFile::State>();
  state->syntax = syntax;
  state->text = std::make_shared<const std::string>(std::move(text));
  const std::string_view source = *state->text;
  state->comments = TokenList(source);
  state->tokens = TokenList(source);

  {
    TokenLexer lexer = build_token_lexer();
    LexResult lexed = lex_source(lexer, source);
    state->lex_errors = std::move(lexed.errors);
    if (lexed.tokens) {
      state->lexed = true;
      state->tokens = std::move(*lexed.tokens);
      remove_comments(state->tokens, &state->comments);
    }
  }
  if (state->lexed) {
    ParseOutput parsed = syntax == Syntax::Ormel
                             ? parse_program(OrmelGrammar{}, state->tokens, source.size())
                             : parse_program(BriselGrammar{}, state->tokens, source.size());
    state->tree = std::move(parsed.program);
    state->parse_errors = std::move(parsed.errors);
  }

  ParsedFile file;
  file.state_ = std::move(state);
  return file;
}

// An empty text that was never lexed; all default-made files share it.
ParsedFile::ParsedFile() {
  static const std::shared_ptr<const State> empty = [] {
    auto state = std::make_shared<State>();
    state->text = std::make_shared<const std::string>();
    return state;
  }();
  state_ = empty;
}

Syntax ParsedFile::syntax() const { return state_->syntax; }
std::string_view ParsedFile::text() const { return *state_->text; }
std::shared_ptr<const std::string> ParsedFile::shared_text() const { return state_->text; }
bool ParsedFile::lexed() const { return state_->lexed; }
const TokenList& ParsedFile::tokens() const { return state_->tokens; }
const TokenList& ParsedFile::comments() const { return state_->comments; }

std::vector<Span> ParsedFile::all_token_spans() const {
  const std::vector<LexedToken>& tokens = state_->tokens.items();
  const std::vector<LexedToken>& comments = state_->comments.items();
  std::vector<Span> spans;
  spans.reserve(tokens.size() + comments.size());
  size_t c = 0;
  for (const LexedToken& token : tokens) {
    while (c < comments.size() && comments[c].span.start < token.span.start) {
      spans.push_back(comments[c++].span);
    }
    spans.push_back(token.span);
  }
  for (; c < comments.size(); ++c) spans.push_back(comments[c].span);
  return spans;
}

const ExprTree* ParsedFile::tree() const { return state_->tree ? &*state_->tree : nullptr; }
std::span<const ParseError> ParsedFile::lex_errors() const { return state_->lex_errors; }
std::span<const ParseError> ParsedFile::parse_errors() const { return state_->parse_errors; }
const LineIndex& ParsedFile::lines() const {
  std::call_once(state_->lines_built,
                 [&] { state_->lines = std::make_shared<const LineIndex>(*state_->text); });
  return *state_->lines;
}

std::shared_ptr<const LineIndex> ParsedFile::shared_lines() const {
  lines();
  return state_->lines;
}

}  // namespace tarn::syntax
