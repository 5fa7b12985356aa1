/*
 * Tests the shell quoting, the strict JSON comparison and the two builders that turn a process
 * object and a profile into the text of a shell command starting the runtime. build_runtime_args
 * takes the process object, the default profile, optional kargs and label, the debug flag and the
 * entry path, and returns the argument list; build_command_text joins that list onto the profile's
 * binary and environment script. Two tests hand the resulting text to the real sh through popen
 * and compare what printf echoes for each argument, so the quoting is checked against the shell
 * itself and not only against expected strings.
 */
#include "ctrl/command_text.h"

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/options.h"

namespace tarn::ctrl {
namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

// What the real shell makes of a command text: its arguments, one per line.
std::string words_seen_by_sh(const std::string& text) {
  // printf reuses its format for each argument, so every word comes back as one "<word>" line and
  // an empty word as "<>". The command is quoted once more as a single word for sh -c, because
  // popen itself runs a shell.
  const std::string command = "printf '<%s>\\n' " + text;
  std::string script = "sh -c " + shell_quote(command);
  FILE* pipe = ::popen(script.c_str(), "r");
  std::string out;
  char buffer[256];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The cases show that words made only of letters, digits and - = / . stay bare, while anything
// else is wrapped in single quotes. An embedded quote becomes '\'' (close, escaped quote, reopen),
// so "it's" becomes 'it'\''s'. The empty word becomes '' so that it still counts as one argument,
// and non-ASCII bytes such as those in "café" are quoted too.
TEST(ShellQuote, PlainWordsStayBareOthersAreSingleQuoted) {
  const struct {
    std::string word;
    std::string quoted;
  } cases[] = {
      {"ormel", "ormel"},
      {"-p", "-p"},
      {"--kwargs", "--kwargs"},
      {"ctrl-label=web", "ctrl-label=web"},
      {"/p/src/main.orm", "/p/src/main.orm"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$(touch x)", "'$(touch x)'"},
      {"a;b", "'a;b'"},
      {"~", "'~'"},
      {"*.orm", "'*.orm'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;
}

TEST(ShellQuote, TheRealShellSeesEachWordExactlyOnce) {
  // Quotes, expansions, globs, braces, a comment sign, a tab and a leading -n are each a way a
  // shell could split, expand or drop a word; each must come back exactly once and unchanged.
  const std::vector<std::string> words = {
      "plain", "", "two words", "it's", "'", "''", "\"double\"", "$HOME", "$(echo pwned)", "`id`", "a;b&c|d",
      "back\\slash", "*", "tab\there", "-n", "x=1", "!", "#hash", "{a,b}",
  };
  std::string text;
  std::string expected;
  for (const auto& word : words) {
    text += " " + shell_quote(word);
    expected += "<" + word + ">\n";
  }
  EXPECT_EQ(words_seen_by_sh(text), expected);
}

// Integers and floats stay apart even when their values match (0 against 0.0 or 0e0), while signed
// and unsigned integers of the same value are equal. -1 and the unsigned 2^64-1 are not equal, and
// the rule holds inside arrays and objects; a string never equals a number, and false never equals
// 0.
TEST(JsonStrictEqual, NumberKindsStayApart) {
  const struct {
    json a, b;
    bool equal;
  } cases[] = {
      {json::parse("0"), json(0u), true},
      {json::parse("0.0"), json(0u), false},
      {json::parse("0e0"), json(0u), false},
      {json::parse("-1"), json(-1), true},
      {json(5), json(5u), true},
      {json(-1), json(static_cast<std::uint64_t>(-1)), false},
      {json::parse("[0, \"a\"]"), json::parse("[0, \"a\"]"), true},
      {json::parse("[0]"), json::parse("[0.0]"), false},
      {json::parse("{\"a\": 1}"), json::parse("{\"a\": 1.0}"), false},
      {json("8080"), json(8080), false},
      {json(false), json(0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_strict_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
}

// Empty kargs or label means that flag was not given. expected leaves out the entry path, which
// the loop appends.
struct ArgsCase {
  const char* name;
  std::string process;  // JSON text of the process object
  std::optional<std::string> kargs;
  std::optional<std::string> label;
  bool debug;
  Args expected;  // before the entry file
};

TEST(BuildRuntimeArgs, Table) {
  const ArgsCase cases[] = {
      {"all defaults give nothing", pkg::default_profile_json().dump(), {}, {}, false, {}},
      {"not an object has no options", "[1,2]", {}, {}, false, {}},
      {"port as number", R"({"port": 8080})", {}, {}, false, {"-p", "8080"}},
      {"port as string", R"({"port": "8080"})", {}, {}, false, {"-p", "8080"}},
      {"port zero as float differs from default", R"({"port": 0.0})", {}, {}, false, {"-p", "0.0"}},
      {"port zero as string differs from default", R"({"port": "0"})", {}, {}, false, {"-p", "0"}},
      {"lazy true", R"({"lazy": true})", {}, {}, false, {"-L"}},
      {"lazy as string", R"({"lazy": "true"})", {}, {}, false, {"-L", "true"}},
      {"lazy false", R"({"lazy": false})", {}, {}, false, {}},
      {"headless long flag", R"({"headless": true})", {}, {}, false, {"--headless"}},
      {"remote and brisel", R"({"remote": true, "brisel": true})", {}, {}, false, {"-r", "-P"}},
      {"users list", R"({"users": ["a", "b"]})", {}, {}, false, {"-u", "a", "b"}},
      {"users with a number", R"({"users": ["a", 1, "b"]})", {}, {}, false, {"-u", "a", "", "b"}},
      {"users empty", R"({"users": []})", {}, {}, false, {}},
      {"null value", R"({"memory": null})", {}, {}, false, {"-m", "null"}},
      {"object value", R"({"memory": {"a": 1}})", {}, {}, false, {"-m", "{\"a\":1}"}},
      {"string keeps its escapes", R"({"log_dir": "say \"hi\""})", {}, {}, false, {"-d", "say \\\"hi\\\""}},
      {"quotes at both ends", R"({"log_dir": "\"q\""})", {}, {}, false, {"-d", "\\\"q\\\""}},
      {"tab escaped", R"({"log_dir": "a\tb"})", {}, {}, false, {"-d", "a\\tb"}},
      {"table order, not key order", R"({"users": ["x"], "port": 1, "interval": 2, "log_level": "warn"})", {}, {},
       false, {"-p", "1", "-u", "x", "-l", "warn", "-i", "2"}},
      {"unknown keys are ignored", R"({"args": ["z"], "dbPath": "db", "port": 1})", {}, {}, false, {"-p", "1"}},
      {"kwargs from the file", R"({"kwargs": "a=1"})", {}, {}, false, {"-k", "a=1"}},
      {"kargs replace the file's kwargs", R"({"kwargs": "a=1", "port": 1})", "b=2", {}, false,
       {"-p", "1", "--kwargs", "b=2"}},
      {"label after kargs", R"({"kwargs": "a=1"})", "b=2", "web", false,
       {"--kwargs", "b=2", "--kwargs", "ctrl-label=web"}},
      {"label alone keeps the file's kwargs", R"({"kwargs": "a=1"})", {}, "web", false,
       {"-k", "a=1", "--kwargs", "ctrl-label=web"}},
      {"debug keeps log_level", R"({"log_level": "warn"})", {}, {}, true, {"-l", "warn", "--log-level", "debug"}},
      {"values with shell characters", R"j({"log_dir": "my logs; $(rm -rf /)"})j", "x 'y' $z", "a b", false,
       {"-d", "my logs; $(rm -rf /)", "--kwargs", "x 'y' $z", "--kwargs", "ctrl-label=a b"}},
  };
  for (const auto& c : cases) {
    Args expected = c.expected;
    expected.push_back("/p/src/main.orm");
    EXPECT_EQ(build_runtime_args(json::parse(c.process), pkg::default_profile_json(), c.kargs, c.label, c.debug,
                                 "/p/src/main.orm"),
              expected)
        << c.name;
  }
}

// The file's kwargs value is itself "-k": removing the pair takes both items, so the value is not
// read as a further flag and -p 3 survives.
TEST(BuildRuntimeArgs, KargsRemovalSkipsAValueThatLooksLikeAFlag) {
  // The flag's value "-k" is consumed with it, not read as a second flag.
  const Args args = build_runtime_args(json{{"kwargs", "-k"}, {"port", 3}}, pkg::default_profile_json(), "new", {},
                                       false, "/e");
  EXPECT_EQ(args, (Args{"-p", "3", "--kwargs", "new", "/e"}));
}

// The lone \xFF and the cut-off sequence \xE2\x82 each become a single U+FFFD (EF BF BD), so the
// two bad bytes of the cut-off sequence give one replacement, not two.
TEST(BuildRuntimeArgs, EntryFileBytesThatAreNotUtf8BecomeReplacementCharacters) {
  const Args args = build_runtime_args(json::object(), pkg::default_profile_json(), {}, {}, false,
                                       std::string("/p/src/a\xFF" "b\xE2\x82.orm"));
  EXPECT_EQ(args.back(), "/p/src/a\xEF\xBF\xBD" "b\xEF\xBF\xBD.orm");
}

// The arguments are joined with single spaces after the command, and plain words stay bare. A
// binary given as a string is used as written, while a missing binary, or one of another type,
// gives "ormel". A string envPath that is not empty is sourced with ". path && " first, and a
// relative path without a slash gets "./", because `.` searches PATH for a bare name.
TEST(BuildCommandText, Table) {
  const Args args = {"-p", "5000", "-u", "a", "b", "-L", "--kwargs", "ctrl-label=web", "--log-level", "debug",
                     "/p/src/main.orm"};
  const std::string tail = " -p 5000 -u a b -L --kwargs ctrl-label=web --log-level debug /p/src/main.orm";
  const struct {
    const char* name;
    std::string profile;
    std::string expected;
  } cases[] = {
      {"no binary runs ormel", R"({"envPath": ""})", "ormel" + tail},
      {"binary as written", R"({"binary": "/opt/rt/bin/ormel"})", "/opt/rt/bin/ormel" + tail},
      {"binary is shell text, not quoted", R"({"binary": "nice -n 5 ormel"})", "nice -n 5 ormel" + tail},
      {"binary of another type runs ormel", R"({"binary": 7})", "ormel" + tail},
      {"profile not an object", R"([1])", "ormel" + tail},
      {"env script relative", R"({"envPath": "env.sh"})", ". ./env.sh && ormel" + tail},
      {"env script with a folder", R"({"envPath": "cfg/env.sh"})", ". cfg/env.sh && ormel" + tail},
      {"env script absolute", R"({"envPath": "/etc/rt env.sh", "binary": "rt"})", ". /etc/rt env.sh && rt" + tail},
      {"env path of another type", R"({"envPath": 1})", "ormel" + tail},
  };
  for (const auto& c : cases) {
    const Expected<std::string> text = build_command_text(json::parse(c.profile), args);
    ASSERT_TRUE(text.ok()) << c.name;
    EXPECT_EQ(*text, c.expected) << c.name;
  }
}

// An empty binary string is an error even with an envPath set, unlike a binary of another type,
// which falls back to ormel.
TEST(BuildCommandText, EmptyBinaryFails) {
  const Expected<std::string> text = build_command_text(json{{"binary", ""}, {"envPath", "env.sh"}}, {"/e"});
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "missing binary configuration");
}

// The binary "printf '<%s>\n'" is shell text, so the built command echoes each argument it
// receives, and the whole text is quoted again for popen's sh -c. The users come before -d,
// following the table order. Every value with a quote, $, ;, a space or $(...) must arrive as
// exactly one argument, with the entry path last.
TEST(BuildCommandText, ArgumentsWithShellCharactersReachTheRuntimeWhole) {
  const json process = {{"log_dir", "my logs"}, {"users", {"o'brien", "$USER", "a;b"}}};
  const Args args = build_runtime_args(process, pkg::default_profile_json(), "k=\"v\" $(id)", "x y",
                                       false, "/my project/src/main.orm");
  const Expected<std::string> text = build_command_text(json{{"binary", "printf '<%s>\\n'"}}, args);
  ASSERT_TRUE(text.ok());
  FILE* pipe = ::popen(("sh -c " + shell_quote(*text)).c_str(), "r");
  std::string out;
  char buffer[256];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  EXPECT_EQ(out,
            "<-u>\n<o'brien>\n<$USER>\n<a;b>\n<-d>\n<my logs>\n<--kwargs>\n<k=\"v\" $(id)>\n<--kwargs>\n"
            "<ctrl-label=x y>\n</my project/src/main.orm>\n");
}

}  // namespace
}  // namespace tarn::ctrl
