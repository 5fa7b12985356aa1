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
  std::string text;
  bool lexed = false;
  TokenList tokens;
  TokenList comments;
  std::optional<ExprTree> tree;
  std::vector<ParseError> lex_errors;
  std::vector<ParseError> parse_errors;
  // Built on first use: a command that reads no position (`fmt` of a file that formats) never
  // pays for it. Copies share the state across threads, hence the once-flag.
  mutable std::once_flag lines_built;
  mutable LineIndex lines;
};

namespace {

// Moves the comments of `tokens` to `comments`, keeping both in source order.
void set_comments_aside(TokenList& tokens, TokenList& comments) {
  std::vector<LexedToken>& items = tokens.items();
  auto first = std::find_if(items.begin(), items.end(),
                            [](const LexedToken& t) { return t.kind == TokenKind::Comment; });
  if (first == items.end()) return;
  auto out = first;
  for (auto in = first; in != items.end(); ++in) {
    if (in->kind == TokenKind::Comment) {
      comments.items().push_back(*in);
    } else {
      *out++ = *in;
    }
  }
  items.erase(out, items.end());
}

}  // namespace

Syntax syntax_for_file_name(std::string_view name) {
  return name.ends_with(".orm") ? Syntax::Ormel : Syntax::Brisel;
}

std::optional<Syntax> syntax_for_extension(std::string_view extension) {
  if (extension == syntax_extension(Syntax::Ormel)) return Syntax::Ormel;
  if (extension == syntax_extension(Syntax::Brisel)) return Syntax::Brisel;
  return std::nullopt;
}

std::string_view syntax_extension(Syntax syntax) {
  return syntax == Syntax::Ormel ? "orm" : "bri";
}

ParsedFile parse_file(Syntax syntax, std::string text) {
  auto state = std::make_shared<ParsedFile::State>();
  state->syntax = syntax;
  state->text = std::move(text);
  const std::string_view source = state->text;
  state->comments = TokenList(source);
  state->tokens = TokenList(source);

  {
    TokenLexer lexer = build_token_lexer();
    LexResult lexed = lex_source(lexer, source);
    state->lex_errors = std::move(lexed.errors);
    if (lexed.tokens) {
      state->lexed = true;
      state->tokens = std::move(*lexed.tokens);
      set_comments_aside(state->tokens, state->comments);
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
  static const std::shared_ptr<const State> empty = std::make_shared<const State>();
  state_ = empty;
}

Syntax ParsedFile::syntax() const { return state_->syntax; }
std::string_view ParsedFile::text() const { return state_->text; }
bool ParsedFile::lexed() const { return state_->lexed; }
const TokenList& ParsedFile::tokens() const { return state_->tokens; }
const TokenList& ParsedFile::comments() const { return state_->comments; }

std::vector<SpannedToken> ParsedFile::all_tokens() const {
  const TokenList& tokens = state_->tokens;
  const TokenList& comments = state_->comments;
  std::vector<SpannedToken> all;
  all.reserve(tokens.size() + comments.size());
  size_t i = 0;
  size_t k = 0;
  while (i < tokens.size() || k < comments.size()) {
    const bool take_comment =
        k < comments.size() &&
        (i == tokens.size() || comments.items()[k].span.start < tokens.items()[i].span.start);
    all.push_back(take_comment ? comments[k++] : tokens[i++]);
  }
  return all;
}

size_t ParsedFile::all_tokens_index(size_t i) const {
  const std::vector<LexedToken>& comments = state_->comments.items();
  const uint32_t start = state_->tokens.items()[i].span.start;
  const auto before = std::partition_point(
      comments.begin(), comments.end(), [&](const LexedToken& c) { return c.span.start < start; });
  return i + static_cast<size_t>(before - comments.begin());
}

const ExprTree* ParsedFile::tree() const { return state_->tree ? &*state_->tree : nullptr; }
std::span<const ParseError> ParsedFile::lex_errors() const { return state_->lex_errors; }
std::span<const ParseError> ParsedFile::parse_errors() const { return state_->parse_errors; }
const LineIndex& ParsedFile::lines() const {
  std::call_once(state_->lines_built, [&] { state_->lines = LineIndex(state_->text); });
  return state_->lines;
}

}  // namespace tarn::syntax
