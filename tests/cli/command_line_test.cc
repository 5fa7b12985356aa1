// The command line as a table: arguments in, parsed record or printed text and status out.
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_parser.h"

namespace tarn::cli {
namespace {

// Builds an argv-like list for one table row: a fixed program path, then the row's words split on
// whitespace. There is no quoting, so no argument can hold a space. An empty row yields only the
// program path, which is how the tests give "no arguments".
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words{"/usr/local/bin/tarn"};
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Absent shows as none and present as quoted text, so an empty value ('') can be told from a
// missing one, as the "--scope=" rows need.
std::string show(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "none"; }

std::string show(const std::vector<std::string>& list) {
  std::string out = "[";
  // A comma goes before every item except the first, since `out` holds only "[" until then. For
  // example, a and b give "[a,b]".
  for (const std::string& item : list) out += (out.size() > 1 ? "," : "") + item;
  return out + "]";
}

std::string show(bool value) { return value ? "true" : "false"; }

// A compact rendering of every field, so that one string per row pins the whole record.
std::string describe(const Cli& cli) {
  // One overload per command type. The pkg and ctrl overloads visit their nested command variant
  // with this same visitor, so a row's record reads "pkg install ..." or "ctrl global=... start
  // ...".
  struct Visitor {
    std::string operator()(const Vim&) const { return "vim"; }
    std::string operator()(const Fmt& c) const { return "fmt glob=" + show(c.glob); }
    std::string operator()(const Server&) const { return "server"; }
    std::string operator()(const Parse& c) const { return "parse file='" + c.file + "'"; }
    std::string operator()(const pkg::PkgArgs& p) const { return "pkg " + std::visit(*this, p.command); }
    std::string operator()(const ctrl::CtrlArgs& c) const {
      return "ctrl global=" + show(c.global) + " " + std::visit(*this, c.command);
    }
    std::string operator()(const pkg::AddUser&) const { return "adduser"; }
    // pkg::Config and ctrl::Config are different types with their own overloads; both render with
    // the word "config" but with different fields.
    std::string operator()(const pkg::Config& c) const {
      return "config values=" + show(c.values) + " scope='" + c.scope + "'";
    }
    std::string operator()(const pkg::Download& c) const { return "download package='" + c.package + "'"; }
    std::string operator()(const pkg::Install& c) const {
      return "install packages=" + show(c.packages) + " global=" + show(c.global) + " force=" + show(c.force);
    }
    std::string operator()(const pkg::Init&) const { return "init"; }
    std::string operator()(const pkg::Login& c) const {
      return "login scope='" + c.scope + "' registry=" + show(c.registry);
    }
    std::string operator()(const pkg::Publish& c) const { return "publish skip_ssl=" + show(c.skip_ssl); }
    std::string operator()(const pkg::Unpublish& c) const { return "unpublish package='" + c.package + "'"; }
    std::string operator()(const pkg::Pack&) const { return "pack"; }
    std::string operator()(const pkg::Search& c) const {
      return "search query='" + c.query + "' scope='" + c.scope + "'";
    }
    std::string operator()(const pkg::Uninstall& c) const { return "uninstall packages=" + show(c.packages); }
    std::string operator()(const pkg::Version& c) const {
      // Enum values are rendered as integers: the rows expect patch, minor and major as 0, 1 and
      // 2.
      return "version bump=" + std::to_string(static_cast<int>(c.bump));
    }
    std::string operator()(const pkg::Path&) const { return "path"; }
    std::string operator()(const ctrl::List& c) const {
      // The rows expect profile as 0 and process as 1.
      return "list list_type=" + std::to_string(static_cast<int>(c.list_type));
    }
    std::string operator()(const ctrl::Config& c) const {
      return "config profile=" + show(c.profile) + " process=" + show(c.process);
    }
    std::string operator()(const ctrl::Start& c) const {
      return "start profile='" + c.profile + "' process='" + c.process + "' label=" + show(c.label) +
             " debug=" + show(c.debug) + " kargs=" + show(c.kargs);
    }
  };
  return std::visit(Visitor{}, cli.command);
}

// One row: the words after the program path, and describe's rendering of the record they must
// parse to.
struct RecordCase {
  const char* args;
  const char* record;
};

TEST(CommandLine, ParsesRecordsWithValuesDefaultsAndFlags) {
  // The rows cover values, defaults and flags in either order. They also show that "--name=" sets
  // an empty value without taking the next word. "-p=1" after --kargs is taken as its value
  // although it starts with a dash, and words after "--" are values even when they look like
  // options.
  const RecordCase cases[] = {
      {"vim", "vim"},
      {"fmt", "fmt glob=none"},
      {"fmt src/**/*.orm", "fmt glob='src/**/*.orm'"},
      {"fmt vim", "fmt glob='vim'"},  // a subcommand name in a value position is a value
      {"server", "server"},
      {"parse prog.orm", "parse file='prog.orm'"},
      {"parse help", "parse file='help'"},
      {"pkg adduser", "pkg adduser"},
      {"pkg config", "pkg config values=[] scope='@default/'"},
      {"pkg config a=1 b=2 --scope @a/", "pkg config values=[a=1,b=2] scope='@a/'"},
      {"pkg config --scope=@b/ x=y", "pkg config values=[x=y] scope='@b/'"},
      {"pkg download name@1.0.0", "pkg download package='name@1.0.0'"},
      {"pkg install", "pkg install packages=[] global=false force=false"},
      {"pkg install -g a b", "pkg install packages=[a,b] global=true force=false"},
      {"pkg install a --force --global", "pkg install packages=[a] global=true force=true"},
      {"pkg init", "pkg init"},
      {"pkg login", "pkg login scope='@default/' registry=none"},
      {"pkg login --registry https://r.example --scope @s/", "pkg login scope='@s/' registry='https://r.example'"},
      {"pkg publish", "pkg publish skip_ssl=false"},
      {"pkg publish --skip-ssl", "pkg publish skip_ssl=true"},
      {"pkg unpublish p@2.0.0", "pkg unpublish package='p@2.0.0'"},
      {"pkg pack", "pkg pack"},
      {"pkg search frame", "pkg search query='frame' scope='@default/'"},
      {"pkg search frame --scope @x/", "pkg search query='frame' scope='@x/'"},
      {"pkg uninstall", "pkg uninstall packages=[]"},
      {"pkg uninstall a b c", "pkg uninstall packages=[a,b,c]"},
      {"pkg version patch", "pkg version bump=0"},
      {"pkg version minor", "pkg version bump=1"},
      {"pkg version major", "pkg version bump=2"},
      {"pkg path", "pkg path"},
      {"ctrl list profile", "ctrl global=false list list_type=0"},
      {"ctrl -g list process", "ctrl global=true list list_type=1"},
      {"ctrl --global config", "ctrl global=true config profile=none process=none"},
      {"ctrl config --process q", "ctrl global=false config profile=none process='q'"},
      {"ctrl start --profile p --process q",
       "ctrl global=false start profile='p' process='q' label=none debug=false kargs=none"},
      {"ctrl start --process q --profile p --label l --debug --kargs -p=1",
       "ctrl global=false start profile='p' process='q' label='l' debug=true kargs='-p=1'"},
      // "--name=" is an empty value; the next word stays a word of its own.
      {"pkg config --scope= a=1", "pkg config values=[a=1] scope=''"},
      {"pkg search --scope= q", "pkg search query='q' scope=''"},
      {"ctrl config --profile= --process q", "ctrl global=false config profile='' process='q'"},
      {"ctrl start --profile= --process=",
       "ctrl global=false start profile='' process='' label=none debug=false kargs=none"},
      {"fmt -- --scope=", "fmt glob='--scope='"},
  };
  for (const RecordCase& c : cases) {
    // SCOPED_TRACE names the failing row's arguments in every message, since the rows share one
    // loop.
    SCOPED_TRACE(c.args);
    ParseOutcome outcome = parse_command_line(split_words(c.args));
    // A stop is reported as a failure and the loop goes on to the next row, so one bad row does
    // not hide the rest.
    if (const auto* stop = std::get_if<ParseStop>(&outcome)) {
      ADD_FAILURE() << "stopped with " << stop->status << ":\n" << stop->text;
      continue;
    }
    // Here the outcome holds a Cli, since the stop case continued above. Comparing one string
    // checks every field at once.
    EXPECT_EQ(describe(std::get<Cli>(outcome)), c.record);
  }
}

// One row of an outcome that stops: the stream and status expected, and a piece of text that must
// appear somewhere in the printed text, not the whole of it.
struct StopCase {
  const char* args;
  OutputStream stream;
  int status;
  const char* text;  // a piece the printed text must hold
};

constexpr auto kOut = OutputStream::Stdout;
constexpr auto kErr = OutputStream::Stderr;

// Three groups of rows. A command with subcommands given no subcommand prints its help to stderr
// with status 2. Requested help goes to stdout with status 0. Usage errors go to stderr with
// status 2. "pkg -h install" prints pkg's own help because -h comes before the subcommand. Flags
// reject any "=value", even an empty one. A repeated option is an error, including a combined
// short form like "-gg".
TEST(CommandLine, HelpAndUsageErrorsGoToTheirStreamWithTheirStatus) {
  const StopCase cases[] = {
      // No arguments at a command with subcommands: its help, as an error.
      {"", kErr, 2, "Ormel Brisel Language Linter, Formatter, and Language Server"},
      {"pkg", kErr, 2, "Package manager"},
      {"ctrl", kErr, 2, "Process controller"},
      // Help asked for.
      {"-h", kOut, 0, "Ormel Brisel Language Linter, Formatter, and Language Server"},
      {"--help", kOut, 0, "Usage: tarn "},
      {"help", kOut, 0, "Install Vim configuration files"},
      {"help pkg", kOut, 0, "Print framework source folder"},
      {"help pkg install", kOut, 0, "Force reinstall"},
      {"pkg help", kOut, 0, "Roll up version (patch, minor, major)"},
      {"pkg help version", kOut, 0, "[possible values: patch, minor, major]"},
      {"ctrl help start", kOut, 0, "Label (attached to process with 'ctrl-' prefix)"},
      {"pkg install -h", kOut, 0, "Usage: tarn pkg install [OPTIONS] [PACKAGES]..."},
      {"pkg -h install", kOut, 0, "Usage: tarn pkg [OPTIONS] SUBCOMMAND"},
      {"parse --help", kOut, 0, "Input file to parse"},  // before the missing FILE is noticed
      {"pkg config --help", kOut, 0, "--scope SCOPE  Scope for scoped packages [default: @default/]"},
      {"ctrl list -h", kOut, 0, "[possible values: profile, process]"},
      // Usage errors.
      {"--version", kErr, 2, "--version"},
      {"-V", kErr, 2, "-V"},
      {"pkg --version", kErr, 2, "--version"},
      {"ctrl -V", kErr, 2, "-V"},
      {"nope", kErr, 2, "nope"},
      {"help nope", kErr, 2, "nope"},
      {"ctrl -g", kErr, 2, "Usage: tarn ctrl"},
      {"pkg --help-me", kErr, 2, "Usage: tarn pkg"},
      {"ctrl list -g profile", kErr, 2, "-g"},
      {"ctrl list", kErr, 2, "LIST_TYPE"},
      {"ctrl list Profile", kErr, 2, "Profile"},
      {"pkg version Patch", kErr, 2, "Patch"},
      {"pkg version", kErr, 2, "BUMP"},
      {"fmt a b", kErr, 2, "b"},
      {"parse", kErr, 2, "FILE"},
      {"parse a b", kErr, 2, "Usage: tarn parse"},
      {"vim extra", kErr, 2, "extra"},
      {"vim fmt", kErr, 2, "fmt"},
      {"pkg download", kErr, 2, "PACKAGE"},
      {"pkg search", kErr, 2, "QUERY"},
      {"ctrl start --profile p", kErr, 2, "--process"},
      {"ctrl start --process q", kErr, 2, "--profile"},
      {"ctrl config --profile", kErr, 2, "--profile"},
      {"pkg install --force=false", kErr, 2, "--force takes no value"},
      {"pkg publish --skip-ssl=0", kErr, 2, "--skip-ssl takes no value"},
      {"pkg install --force=true", kErr, 2, "--force takes no value"},
      {"pkg install --force=", kErr, 2, "--force takes no value"},
      {"ctrl --global= list profile", kErr, 2, "--global takes no value"},
      // Each option or flag at most once.
      {"pkg install -g -g", kErr, 2, "--global"},
      {"pkg install -gg", kErr, 2, "--global"},
      {"pkg install --force a --force", kErr, 2, "--force"},
      {"pkg config --scope @a/ --scope @b/", kErr, 2, "--scope"},
      {"ctrl -g -g list profile", kErr, 2, "--global"},
      {"ctrl start --profile p --process q --debug --debug", kErr, 2, "--debug"},
      {"ctrl start --profile p --profile p --process q", kErr, 2, "--profile"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.args);
    ParseOutcome outcome = parse_command_line(split_words(c.args));
    const auto* stop = std::get_if<ParseStop>(&outcome);
    // ASSERT returns from the whole test, so a row that parses as a record ends the run of the
    // remaining rows.
    ASSERT_NE(stop, nullptr) << "parsed as a record";
    EXPECT_EQ(stop->stream, c.stream);
    EXPECT_EQ(stop->status, c.status);
    // The printed text goes into the failure message, so a missing piece can be checked against
    // what was printed.
    EXPECT_NE(stop->text.find(c.text), std::string::npos) << stop->text;
  }
}

// The bare command, "--help" and "help" must give identical text; the loop after that checks the
// order of the subcommand list.
TEST(CommandLine, NoArgumentsAndHelpFlagPrintTheSameTopHelp) {
  const auto bare = std::get<ParseStop>(parse_command_line(split_words("")));
  const auto flag = std::get<ParseStop>(parse_command_line(split_words("--help")));
  const auto sub = std::get<ParseStop>(parse_command_line(split_words("help")));
  EXPECT_EQ(bare.text, flag.text);
  EXPECT_EQ(sub.text, flag.text);
  // Every subcommand, in declaration order, then `help`.
  size_t at = 0;
  // Each name is searched for with a leading newline and two spaces and a trailing space, so it
  // matches only a subcommand's line and not a word inside a description.
  for (const char* name : {"\n  vim ", "\n  fmt ", "\n  server ", "\n  parse ", "\n  pkg ", "\n  ctrl ", "\n  help "}) {
    const size_t found = flag.text.find(name, at);
    ASSERT_NE(found, std::string::npos) << name << " after offset " << at << " in\n" << flag.text;
    // `at` moves to each match, so each name must come after the previous one. This checks
    // declaration order and not just that every name is present.
    at = found;
  }
}

TEST(CommandLine, ProgramNameInUsageComesFromThePath) {
  // The usage line takes the program name from the last component of the first word: "/opt/x/tool"
  // gives "tool".
  const auto from_path = std::get<ParseStop>(parse_command_line({"/opt/x/tool", "--help"}));
  EXPECT_NE(from_path.text.find("Usage: tool [OPTIONS] SUBCOMMAND"), std::string::npos) << from_path.text;
  // An empty list has no program path at all; it still stops with status 2, and its usage line
  // names "dorl".
  const auto unknown = std::get<ParseStop>(parse_command_line({}));
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.text.find("Usage: dorl "), std::string::npos) << unknown.text;
}

}  // namespace
}  // namespace tarn::cli
