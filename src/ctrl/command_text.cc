/*
 * Turns profile and process JSON into the shell text that starts the runtime. build_runtime_args
 * walks the runtime option table and emits a flag only for options whose value differs from the
 * defaults under json_strict_equal. It then appends the kwargs, label, debug level and entry file.
 * build_command_text puts the optional environment script and the binary in front and passes each
 * argument through shell_quote.
 */
#include "ctrl/command_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "pkg/home.h"
#include "pkg/json.h"
#include "pkg/options.h"
#include "support/utf8.h"

namespace tarn::ctrl {
namespace {

// Only ASCII letters, digits and this punctuation may stay bare; every other byte, including each
// byte of a multi-byte UTF-8 character, forces quoting.
bool is_plain_shell_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '-': case '.': case '/': case ',': case ':': case '=': case '+': case '@': case '%':
      return true;
    default:
      return false;
  }
}

// The value's compact JSON text, and for a string its escaped contents between the quotes.
// Only the enclosing pair is removed: a value that itself begins or ends with a quote keeps
// its escaped quote whole instead of being left with a dangling backslash.
std::string option_value_text(const nlohmann::json& value) {
  // An indent of -1 gives compact text, and the replace handler substitutes invalid UTF-8 instead
  // of throwing. For example, the number 5000 becomes 5000 and the string say "hi" becomes say
  // \"hi\".
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A dumped string is at least the two quotes, so the empty string becomes empty text.
  if (value.is_string() && text.size() >= 2) text = text.substr(1, text.size() - 2);
  return text;
}

}  // namespace

std::string shell_quote(std::string_view word) {
  bool plain = !word.empty();
  for (const char c : word) {
    if (!is_plain_shell_char(static_cast<unsigned char>(c))) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(word);
  std::string out = "'";
  for (const char c : word) {
    // Inside single quotes the shell takes every character literally, so a quote must close the
    // word, add an escaped quote and reopen: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

bool json_strict_equal(const nlohmann::json& a, const nlohmann::json& b) {
  using value_t = nlohmann::json::value_t;
  // Both integer kinds are treated alike before the type check, because the same number can be
  // stored as signed or as unsigned.
  const auto is_integer = [](value_t t) { return t == value_t::number_integer || t == value_t::number_unsigned; };
  if (is_integer(a.type()) && is_integer(b.type())) {
    if (a.type() == b.type()) return a == b;
    // One signed, one unsigned: equal only when the signed one is not negative.
    const auto& signed_one = a.type() == value_t::number_integer ? a : b;
    const auto& unsigned_one = a.type() == value_t::number_integer ? b : a;
    // The sign test comes first: signed -1 and unsigned 18446744073709551615 would match after a
    // plain cast, but here they differ. Signed 5 and unsigned 5 are equal.
    const auto s = signed_one.get<std::int64_t>();
    return s >= 0 && static_cast<std::uint64_t>(s) == unsigned_one.get<std::uint64_t>();
  }
  // An integer and a float fall out here, so 0 and 0.0 are unequal.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_strict_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Keys are unique, so equal sizes plus every key of a being found in b means the key sets are
    // the same.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !json_strict_equal(it.value(), *other)) return false;
    }
    return true;
  }
  // Strings, booleans, floats and null use the library's own equality.
  return a == b;
}

std::vector<std::string> build_runtime_args(const nlohmann::json& process, const nlohmann::json& defaults,
                                            const std::optional<std::string>& kargs,
                                            const std::optional<std::string>& label, bool debug,
                                            const std::filesystem::path& entry_file) {
  std::vector<std::string> args;
  // The arguments follow the table's order, not the order of keys in the JSON.
  for (const auto& row : pkg::runtime_option_table) {
    const std::string key(row.long_name);
    const nlohmann::json* value = json_member(process, key);
    if (value == nullptr) continue;
    const nlohmann::json* fallback = json_member(defaults, key);
    // An option set to its default value is not passed.
    if (fallback != nullptr && json_strict_equal(*value, *fallback)) continue;
    const std::string flag = pkg::option_flag(row);
    // A true boolean gives the bare flag; a false one gives nothing.
    if (value->is_boolean()) {
      if (value->get<bool>()) args.push_back(flag);
    } else if (value->is_array()) {
      // An empty array passes nothing. Otherwise the flag is followed by each element as its own
      // argument.
      if (value->empty()) continue;
      args.push_back(flag);
      for (const auto& element : *value) {
        args.push_back(pkg::text_or_empty(element));
      }
    } else {
      args.push_back(flag);
      args.push_back(option_value_text(*value));
    }
  }
  if (kargs) {
    // With command-line kwargs, each -k or --kwargs taken from the file is removed along with the
    // value after it (only the flag if it is last). i stays put after an erase, because the next
    // argument has moved into its place. Example: [--kwargs, a=1, -p, 1] becomes [-p, 1].
    for (std::size_t i = 0; i < args.size();) {
      if (args[i] == "-k" || args[i] == "--kwargs") {
        const std::size_t end = std::min(i + 2, args.size());
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(end));
      } else {
        ++i;
      }
    }
    args.push_back("--kwargs");
    args.push_back(*kargs);
  }
  // The label is appended after the removal loop, so it is kept alongside the command-line kwargs.
  if (label) {
    args.push_back("--kwargs");
    args.push_back("ctrl-label=" + *label);
  }
  if (debug) {
    args.push_back("--log-level");
    args.push_back("debug");
  }
  // The entry file always comes last; its native path bytes are converted to UTF-8 with loss where
  // they are invalid.
  args.push_back(utf8_lossy(entry_file.native()));
  return args;
}

Expected<std::string> build_command_text(const nlohmann::json& profile, const std::vector<std::string>& args) {
  // A profile without a string "binary" runs ormel; only an explicit empty string fails.
  std::string binary = "ormel";
  if (const std::string* value = string_member(profile, "binary")) binary = *value;
  if (binary.empty()) return pkg::error_from_message("missing binary configuration");

  std::string text;
  if (const std::string* env = string_member(profile, "envPath")) {
    const std::string& script = *env;
    if (!script.empty()) {
      // `.` looks a name without a slash up on PATH only; the script is meant to be a file,
      // relative to the work folder when not absolute.
      text += script.find('/') == std::string::npos ? ". ./" + script : ". " + script;
      text += " && ";
    }
  }
  text += binary;
  // Each argument follows a space and is quoted; the binary before them is written as is.
  for (const auto& arg : args) {
    text.push_back(' ');
    text += shell_quote(arg);
  }
  return text;
}

}  // namespace tarn::ctrl
