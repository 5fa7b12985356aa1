/*
 * Parses JSON text by hand into JsonNode trees that keep where each value ended and every object
 * member in text order, and writes values back in the two-space pretty form. parse_json_node first
 * runs check_json_depth, a flat bracket count that does not recurse, so the recursive Reader below
 * never goes more than kMaxJsonDepth levels deep. Reader then reads the text once: each reading
 * method starts at its value's first character and leaves the cursor just past what it consumed,
 * while advance keeps the line and column up to date for messages. to_pretty_json holds written
 * values to the same depth limit, so anything stored can be read back.
 */
#include "pkg/json.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "support/utf8.h"

namespace tarn::pkg {
namespace {

std::string too_deep() { return fmt::format("JSON nests deeper than {} levels", kMaxJsonDepth); }

// A cursor over the text: i is the byte index, and position is the line and column of the last
// byte consumed. Every failure first consumes the offending byte, so the reported column points at
// it.
struct Reader {
  std::string_view text;
  std::size_t i = 0;
  JsonPosition position{1, 0};

  bool at_end() const { return i >= text.size(); }
  // Callers must check at_end first, because peek does no bounds check.
  char peek() const { return text[i]; }

  void advance() {
    if (text[i] == '\n') {
      ++position.line;
      position.column = 0;
    } else {
      ++position.column;
    }
    ++i;
  }

  Error fail(std::string description) const { return wrap_json_error(std::move(description), position); }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }

  Expected<JsonNode> value(int depth) {
    skip_space();
    if (at_end()) return fail("EOF while parsing a value");
    char c = peek();
    // check_json_depth has already refused deeper texts; this keeps the recursion bounded
    // for any caller all the same.
    if ((c == '{' || c == '[') && depth >= kMaxJsonDepth) return fail(too_deep());
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      auto text = string();
      if (!text) return std::move(text).error();
      return JsonNode{nlohmann::json(std::move(*text)), position, {}, {}};
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    // Literals are matched byte by byte. "tru" at the end of the text reports EOF, and "trux"
    // reports "expected ident" at the x.
    for (auto [word, literal] : {std::pair<std::string_view, nlohmann::json>{"null", nullptr},
                                 {"true", true},
                                 {"false", false}}) {
      if (c == word[0]) {
        for (char expected : word) {
          if (at_end()) return fail("EOF while parsing a value");
          if (peek() != expected) {
            advance();
            return fail("expected ident");
          }
          advance();
        }
        return JsonNode{literal, position, {}, {}};
      }
    }
    advance();
    return fail("expected value");
  }

  // Follows the JSON number grammar. A leading 0 ends the integer part, so in "01" only the 0 is
  // read, and the 1 is then refused by the caller as trailing or unexpected.
  Expected<JsonNode> number() {
    std::size_t start = i;
    if (peek() == '-') advance();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '0') {
      advance();
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      advance();
      return fail("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (at_end() || peek() < '0' || peek() > '9') return fail("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end() || peek() < '0' || peek() > '9') return fail("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    std::string digits(text.substr(start, i - start));
    // Integers become int64 when negative and uint64 otherwise. On overflow strtoll or strtoull
    // sets ERANGE, and the text falls through to strtod, so 18446744073709551616 is read as a
    // double.
    if (!is_float) {
      errno = 0;
      if (digits[0] == '-') {
        long long v = std::strtoll(digits.c_str(), nullptr, 10);
        if (errno == 0) return JsonNode{nlohmann::json(static_cast<std::int64_t>(v)), position, {}, {}};
      } else {
        unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
        if (errno == 0) return JsonNode{nlohmann::json(static_cast<std::uint64_t>(v)), position, {}, {}};
      }
    }
    errno = 0;
    double v = std::strtod(digits.c_str(), nullptr);
    // Only overflow to infinity is refused. An underflowing value such as 1e-400 is kept as the
    // small or zero result that strtod returns.
    if (errno == ERANGE && (v == HUGE_VAL || v == -HUGE_VAL)) return fail("number out of range");
    return JsonNode{nlohmann::json(v), position, {}, {}};
  }

  // Reads exactly four hex digits, most significant first. For example "00e9" gives 0xE9. Each
  // digit is consumed before it is checked, so a bad one is the reported position.
  Expected<unsigned> hex4() {
    unsigned code = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      char c = peek();
      advance();
      code <<= 4;
      if (c >= '0' && c <= '9') code |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') code |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') code |= static_cast<unsigned>(c - 'A' + 10);
      else return fail("invalid escape");
    }
    return code;
  }

  // At the opening quote.
  Expected<std::string> string() {
    // Bytes other than escapes are copied unchanged, and this reader does no UTF-8 check on them.
    advance();
    std::string out;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        advance();
        return out;
      }
      // Raw bytes below 0x20 are refused, so a literal tab or line feed inside a string is a
      // fault.
      if (static_cast<unsigned char>(c) < 0x20) {
        advance();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out.push_back(c);
        advance();
        continue;
      }
      advance();
      if (at_end()) return fail("EOF while parsing a string");
      char escape = peek();
      advance();
      switch (escape) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto code = hex4();
          if (!code) return std::move(code).error();
          char32_t scalar = *code;
          // A low-surrogate code unit with no high surrogate before it is refused.
          if (scalar >= 0xDC00 && scalar <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (scalar >= 0xD800 && scalar <= 0xDBFF) {
            if (text.substr(i, 2) != "\\u") return fail("unexpected end of hex escape");
            advance();
            advance();
            auto low = hex4();
            if (!low) return std::move(low).error();
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            scalar = 0x10000 + ((scalar - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, scalar);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  Expected<JsonNode> array(int depth) {
    advance();
    // value collects plain copies of the elements for callers that want only the data, while items
    // keeps each child node with its position.
    JsonNode node{nlohmann::json::array(), {}, {}, {}};
    skip_space();
    if (!at_end() && peek() == ']') {
      advance();
      // end is the position just after the closing bracket. invalid_type_error reports faults
      // there.
      node.end = position;
      return node;
    }
    for (;;) {
      auto item = value(depth + 1);
      if (!item) return std::move(item).error();
      node.value.push_back(item->value);
      node.items.push_back(std::move(*item));
      skip_space();
      if (at_end()) return fail("EOF while parsing a list");
      char c = peek();
      advance();
      if (c == ']') break;
      if (c != ',') return fail("expected `,` or `]`");
      skip_space();
      // A comma followed directly by the closing bracket is refused, at the bracket.
      if (!at_end() && peek() == ']') {
        advance();
        return fail("trailing comma");
      }
    }
    node.end = position;
    return node;
  }

  Expected<JsonNode> object(int depth) {
    advance();
    JsonNode node{nlohmann::json::object(), {}, {}, {}};
    skip_space();
    if (!at_end() && peek() == '}') {
      advance();
      node.end = position;
      return node;
    }
    for (;;) {
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') {
        advance();
        return fail("key must be a string");
      }
      auto key = string();
      if (!key) return std::move(key).error();
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') {
        advance();
        return fail("expected `:`");
      }
      advance();
      auto member = value(depth + 1);
      if (!member) return std::move(member).error();
      // For a repeated key, value keeps the later member, while members keeps both. For
      // {"a":1,"a":2}, value holds a=2 and members has two entries, which lets record readers
      // report the duplicate.
      node.value[*key] = member->value;
      node.members.emplace_back(std::move(*key), std::move(*member));
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      char c = peek();
      advance();
      if (c == '}') break;
      if (c != ',') return fail("expected `,` or `}`");
      skip_space();
      if (!at_end() && peek() == '}') {
        advance();
        return fail("trailing comma");
      }
    }
    node.end = position;
    return node;
  }
};

// Gives the wording of the found value in invalid_type_error messages. Containers are named only
// by kind, and scalars with their contents.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case nlohmann::json::value_t::string: return fmt::format("string \"{}\"", value.get<std::string>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

// Counts brackets outside strings without building anything. Escape tracking stops \" from ending
// a string. A closing bracket at depth 0 is ignored, so malformed text such as "]]" passes here
// and is left to the parser.
Status check_json_depth(std::string_view text) {
  JsonPosition position{1, 0};
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (c == '\n') {
      ++position.line;
      position.column = 0;
    } else {
      ++position.column;
    }
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return wrap_json_error(too_deep(), position);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return Ok{};
}

// Walks the value with an explicit stack instead of recursion, so a deep value built in memory
// cannot exhaust the call stack. For example [[1]] gives 2, and [] gives 1.
int json_depth(const nlohmann::json& value) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// Running the depth check first is what bounds Reader's recursion for text read from disk or the
// network.
Expected<JsonNode> parse_json_node(std::string_view text) {
  if (auto shallow = check_json_depth(text); !shallow) return std::move(shallow).error();
  Reader reader{text};
  auto node = reader.value(0);
  if (!node) return node;
  reader.skip_space();
  // Anything other than white space after the single value is a fault, reported at the first extra
  // byte.
  if (!reader.at_end()) {
    reader.advance();
    return reader.fail("trailing characters");
  }
  return node;
}

Expected<nlohmann::json> parse_json(std::string_view text) {
  auto node = parse_json_node(text);
  if (!node) return std::move(node).error();
  return std::move(node->value);
}

// The strict error handler makes dump throw on invalid UTF-8. The exception is caught here and
// returned as a JSON error, not thrown to callers.
Expected<std::string> to_pretty_json(const nlohmann::json& value) {
  if (json_depth(value) > kMaxJsonDepth) {
    return wrap_json_error(fmt::format("refusing to write JSON nested deeper than {} levels", kMaxJsonDepth));
  }
  try {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    return wrap_json_error(error);
  }
}

Error invalid_type_error(const JsonNode& node, std::string_view expected) {
  // The fault is placed at the end of the wrongly typed value.
  return wrap_json_error(fmt::format("invalid type: {}, expected {}", describe(node.value), expected), node.end);
}

std::string string_or_empty(const nlohmann::json& object, std::string_view key) {
  const std::string* text = string_member(object, key);
  // string_member gives a null pointer when there is no string member, and that becomes the empty
  // text.
  return text != nullptr ? *text : std::string();
}

std::string text_or_empty(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace tarn::pkg
