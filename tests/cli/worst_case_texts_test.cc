// The worst-case texts: what formatting one of them and analysing it takes at its peak, measured
// on the real executable run on that text alone, stays within what the estimates made from the
// text's counts say (estimate_format, estimate_analysis), and not far above it on the texts
// people write.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/fmt_command.h"
#include "common/run_process.h"
#include "common/short_statements.h"
#include "fmt_corpus.h"
#include "server/analysis/workspace.h"
#include "syntax/syntax.h"
#include "syntax/text_counts.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;

// Large enough that the formatter's output limit is 16 times the source (it is 64 MiB below 4 MiB)
// and the process's own base is small beside the text. Just past a power of two, where the
// arrays that grow by doubling have just doubled: the analysis of one-character statements
// takes about 58 bytes per byte there, and 47 at 7 MiB.
constexpr size_t kTextBytes = (size_t{4} << 20) + 4096;

std::string repeated(const std::string& unit) {
  std::string text;
  text.reserve(kTextBytes + unit.size());
  while (text.size() < kTextBytes) text += unit;
  return text;
}

// `depth` levels of `open` around `inner`, each closed by `close`, then `end`: one statement.
std::string nest(const std::string& open, const std::string& inner, const std::string& close, const std::string& end,
                 size_t depth) {
  std::string unit;
  for (size_t i = 0; i < depth; ++i) unit += open;
  unit += inner;
  for (size_t i = 0; i < depth; ++i) unit += close;
  return unit + end;
}

// One call whose arguments fill the text.
std::string long_line(const std::string& open, const std::string& separator, const std::string& close) {
  std::string text = open + "a";
  while (text.size() < kTextBytes) text += separator + "a";
  return text + close + "\n";
}

struct WorstText {
  const char* what;
  const char* file;  // its name gives the syntax
  std::string text;
  // What people write: the estimate is to stay within twice the measured peak.
  bool written_by_people = false;
};

// The benchmarks' corpus: statements as people write them, the same text at every run.
std::string corpus_text(bool ormel) {
  bench::Random random(0x2545F4914F6CDD1Dull);
  return bench::program(random, ormel, kTextBytes);
}

// One statement whose operator chain runs the length of the text: it nests as deep as it is long.
std::string operator_chain(const std::string& end) {
  std::string text = "x:a";
  while (text.size() < kTextBytes) text += "+a";
  return text + end + "\n";
}

// The texts that cost the most per source byte: the shortest tokens, each a leaf or a statement
// of its own; nests, whose lists the formatter lays out one item per line, each line indented
// deeper (the output grows to 15 times the source, or past the formatter's limit, when the file
// is left as it was); short strings and comments; one line that holds a whole text; and a mix of
// short statements of every kind. Each nest stays within what a worker's own stack holds.
std::vector<WorstText> worst_texts() {
  const std::string strings_and_a_comment = [] {
    std::string unit;
    for (int i = 0; i < 10; ++i) unit += "\"\";";
    return unit + "//\n";
  }();
  return {
      {"one-character statements", "t.orm", repeated("a;")},
      {"one-character statements", "t.bri", repeated("a;")},
      {"one-character lines", "t.orm", repeated("a\n")},
      {"nested lists, one item per line", "t.orm", repeated(nest("[", "1", "]", "\n", 105))},
      {"nested functions, one statement per line", "t.bri", repeated(nest("{[]", "1", "}", ";\n", 50))},
      {"nested calls", "t.orm", repeated(nest("f(", "1", ")", "\n", 1000))},
      {"nested calls", "t.bri", repeated(nest("f[", "1", "]", ";\n", 1000))},
      {"short strings and comments", "t.orm", repeated(strings_and_a_comment)},
      {"short strings and comments", "t.bri", repeated(strings_and_a_comment)},
      {"one very long line", "t.orm", long_line("f(", ",", ")")},
      {"one very long line", "t.bri", long_line("f[", ";", "]")},
      {"statement mix", "t.orm",
       repeated("x1:1\nf:function(x){x+1}\nf(2)\nv:[1,2,show(count(v))]\nif(a){b}else{c}\n"
                "q:select a by b from t where c>1\n"),
       true},
      {"statement mix", "t.bri",
       repeated("x1:1;\nf:{[x] x+1};\nf[2];\nv:(1;2;show[count[v]]);\n$[a;b;c];\n"
                "q:select a by b from t where c>1;\n"),
       true},
      {"short statements, each name new", "t.orm", short_statements(kTextBytes).text},
      {"the corpus", "t.orm", corpus_text(true), true},
      {"the corpus", "t.bri", corpus_text(false), true},
      {"a lexer error on every line", "t.orm", repeated("a \x01;\n")},
      {"a lexer error on every line", "t.bri", repeated("a \x01;\n")},
      {"a bad escape on every line", "t.orm", repeated("\"\\q\";\n")},
      {"a bad escape on every line", "t.bri", repeated("\"\\q\";\n")},
      {"one operator chain", "t.orm", operator_chain(";")},
      {"one operator chain", "t.bri", operator_chain(";")},
      // Past a worker's stack: fresh stacks, level after level.
      {"a nest of 100,000 levels", "t.orm", nest("(", "1", ")", "\n", 100000)},
      {"a nest of 100,000 levels", "t.bri", nest("[", "1", "]", ";\n", 100000)},
      // A small text whose layout reaches the formatter's limit of 64 MiB.
      {"lists nested 1,500 deep, laid out to the limit", "t.orm",
       [] {
         std::string text;
         while (text.size() < (size_t{200} << 10)) text += nest("[", "1", "]", "\n", 1500);
         return text;
       }()},
  };
}

// The peaks of a process, read from /proc as it exits.
struct Peaks {
  size_t resident = 0;  // VmHWM
  size_t mapped = 0;    // VmPeak
  int exit_code = -1;
};

size_t kib_field(const std::string& status, const std::string& name) {
  const size_t at = status.find("\n" + name + ":");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + name.size() + 2)) * 1024;
}

// Runs `argv` in `cwd` with standard input from `input` and no output, traced so that its
// peaks can be read when it exits, before its memory is gone.
Peaks run_measured(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& input) {
  std::vector<std::string> args = argv;
  std::vector<char*> pointers = detail::null_terminated(args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(input.c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::raise(SIGSTOP);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  Peaks peaks;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return peaks;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  while (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    const int event = status >> 16;
    int deliver = 0;
    if (event == PTRACE_EVENT_EXIT) {
      const std::string proc_status = read_whole("/proc/" + std::to_string(pid) + "/status");
      peaks.resident = kib_field(proc_status, "VmHWM");
      peaks.mapped = kib_field(proc_status, "VmPeak");
    } else if (event == 0 && WSTOPSIG(status) != SIGTRAP) {
      deliver = WSTOPSIG(status);
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, deliver);
  }
  peaks.exit_code = detail::exit_code_of(status);
  return peaks;
}

std::string frame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What a session that only scans the workspace `root` sends: initialize, shutdown and exit.
std::string scan_session(const fs::path& root) {
  return frame(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"rootUri":"file://)" + root.string() +
               R"(","capabilities":{}}})") +
         frame(R"({"jsonrpc":"2.0","id":1,"method":"shutdown"})") + frame(R"({"jsonrpc":"2.0","method":"exit"})");
}

syntax::Syntax syntax_of(const WorstText& t) { return syntax::syntax_for_file_name(t.file); }

// What a run shows beside its estimate; the estimate holds the measured peak, and on the texts
// people write is not far above it. Where the run has a figure of address space mapped per byte
// (0: none), what it maps stays within that many times the estimate too.
void expect_within(const char* what, const WorstText& t, size_t measured, size_t mapped, size_t estimate,
                   double address_space_per_byte) {
  std::printf("%-8s %-48s %s: peak %7.1f MiB, estimate %7.1f MiB (%.2fx)\n", what, t.what, t.file,
              static_cast<double>(measured) / (1 << 20), static_cast<double>(estimate) / (1 << 20),
              static_cast<double>(estimate) / static_cast<double>(std::max<size_t>(measured, 1)));
  EXPECT_LE(measured, estimate);
  // Past a worker's stack, each fresh stack maps 1 MiB that the frames touch little of: under a
  // limit on the address space, a stack that cannot be mapped fails as memory short does, where
  // in a control group nothing would end the process. Each of the run's four threads may map a
  // heap of its own, 64 MiB reserved whatever the text.
  constexpr double kHeapsOfTheThreads = 4.0 * (64 << 20);
  const bool past_the_stack = syntax::count_text(t.text).deepest > 2000;
  if (address_space_per_byte > 0 && !past_the_stack) {
    EXPECT_LE(static_cast<double>(mapped), address_space_per_byte * static_cast<double>(estimate) + kHeapsOfTheThreads);
  }
  if (t.written_by_people) {
    EXPECT_LE(estimate, 2 * measured);
  }
}

// Growth of a peak over that of a run of nothing.
size_t growth(size_t peak, size_t base_peak) { return peak > base_peak ? peak - base_peak : 0; }

// `tarn fmt` of the text beside a small file: the written file's page cache, charged to a control
// group as the process's memory is, counts as memory too.
TEST(WorstCaseTexts, FormattingStaysWithinItsEstimate) {
  ScratchDir scratch;
  const fs::path empty_input = scratch.path() / "input";
  write_whole(empty_input, "");
  // The base: the same run of two small files, its workers and their heaps included.
  write_whole(scratch.path() / "base" / "t.orm", "x: 1;\n");
  write_whole(scratch.path() / "base" / "other.orm", "x: 1;\n");
  const Peaks base = run_measured({TARN_BIN, "fmt"}, scratch.path() / "base", empty_input);
  ASSERT_EQ(base.exit_code, 0);
  for (const WorstText& t : worst_texts()) {
    SCOPED_TRACE(std::string(t.what) + ", " + t.file);
    const fs::path folder = scratch.path() / "run";
    fs::remove_all(folder);
    // Beside a second file, so that the run is on two workers, where the estimate decides.
    write_whole(folder / t.file, t.text);
    write_whole(folder / "other.orm", "x: 1;\n");
    const Peaks run = run_measured({TARN_BIN, "fmt"}, folder, empty_input);
    // Texts that do not lex stop the run.
    ASSERT_TRUE(run.exit_code == 0 || run.exit_code == 1) << run.exit_code;
    // Left as it was where the formatted text would pass the formatter's output limit.
    const std::string formatted = read_whole(folder / t.file);
    const size_t written = formatted != t.text ? formatted.size() : 0;
    const cli::FormatEstimate estimate = cli::estimate_format(syntax::count_text(t.text), syntax_of(t));
    expect_within("fmt", t, growth(run.resident, base.resident) + written, growth(run.mapped, base.mapped),
                  estimate.peak, cli::kFormatAddressSpacePerByte);
  }
}

// The server's scan of a workspace that holds the text beside a small file, the stored analysis
// included.
TEST(WorstCaseTexts, AnalysisStaysWithinItsEstimate) {
  ScratchDir scratch;
  const fs::path small_root = scratch.path() / "small";
  write_whole(small_root / "t.orm", "x: 1;\n");
  write_whole(small_root / "other.orm", "x: 1;\n");
  write_whole(scratch.path() / "base-session", scan_session(small_root));
  const Peaks base = run_measured({TARN_BIN, "server"}, scratch.path(), scratch.path() / "base-session");
  ASSERT_EQ(base.exit_code, 0);
  for (const WorstText& t : worst_texts()) {
    SCOPED_TRACE(std::string(t.what) + ", " + t.file);
    const fs::path root = scratch.path() / "workspace";
    fs::remove_all(root);
    write_whole(root / t.file, t.text);
    write_whole(root / "other.orm", "x: 1;\n");
    write_whole(scratch.path() / "session", scan_session(root));
    const Peaks run = run_measured({TARN_BIN, "server"}, scratch.path(), scratch.path() / "session");
    ASSERT_EQ(run.exit_code, 0);
    const server::AnalysisEstimate estimate = server::estimate_analysis(syntax::count_text(t.text), syntax_of(t));
    // The scan sets no figure of address space per byte: only the peak is held to the estimate.
    expect_within("analysis", t, growth(run.resident, base.resident), growth(run.mapped, base.mapped),
                  estimate.peak, 0);
  }
}

}  // namespace
}  // namespace tarn::testing
