// The worst-case texts: what formatting one of them, and analysing it, takes at its peak per
// source byte, measured on the real executable run on that text alone, stays within the
// factors the budgets of bytes in flight use (kFormatPeak, kAnalysisPeak).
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
#include "server/analysis/workspace.h"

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
};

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
                "q:select a by b from t where c>1\n")},
      {"statement mix", "t.bri",
       repeated("x1:1;\nf:{[x] x+1};\nf[2];\nv:(1;2;show[count[v]]);\n$[a;b;c];\n"
                "q:select a by b from t where c>1;\n")},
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

// The factors a run of one text shows: the growth of its peaks over those of a run of nothing,
// per source byte.
struct PerSourceByte {
  double memory = 0;
  double address_space = 0;
};

PerSourceByte over(const Peaks& run, const Peaks& base, size_t extra_memory, size_t source_bytes) {
  auto growth = [&](size_t peak, size_t base_peak, size_t extra) {
    return (static_cast<double>(peak) - static_cast<double>(base_peak) + static_cast<double>(extra)) /
           static_cast<double>(source_bytes);
  };
  return {growth(run.resident, base.resident, extra_memory), growth(run.mapped, base.mapped, 0)};
}

// `tarn fmt` of the text alone: the written file's page cache, charged to a control group as
// the process's memory is, counts as memory too.
TEST(WorstCaseTexts, FormattingStaysWithinTheFormatPeak) {
  ScratchDir scratch;
  const fs::path empty_input = scratch.path() / "input";
  write_whole(empty_input, "");
  write_whole(scratch.path() / "base" / "t.orm", "x: 1;\n");
  const Peaks base = run_measured({TARN_BIN, "fmt", "t.orm"}, scratch.path() / "base", empty_input);
  ASSERT_EQ(base.exit_code, 0);
  for (const WorstText& t : worst_texts()) {
    SCOPED_TRACE(std::string(t.what) + ", " + t.file);
    const fs::path folder = scratch.path() / "run";
    fs::remove_all(folder);
    write_whole(folder / t.file, t.text);
    const Peaks run = run_measured({TARN_BIN, "fmt", t.file}, folder, empty_input);
    ASSERT_EQ(run.exit_code, 0);
    // Left as it was where the formatted text would pass the formatter's output limit.
    const std::string formatted = read_whole(folder / t.file);
    const size_t written = formatted != t.text ? formatted.size() : 0;
    const PerSourceByte measured = over(run, base, written, t.text.size());
    std::printf("fmt %-42s %s: %5.1f bytes of memory, %5.1f of address space per source byte (written %.1fx)\n",
                t.what, t.file, measured.memory, measured.address_space,
                static_cast<double>(written) / static_cast<double>(t.text.size()));
    EXPECT_GE(measured.memory, 2.0);  // the text and its formatted copy, at least
    EXPECT_LE(measured.memory, cli::kFormatPeak.memory);
    EXPECT_LE(measured.address_space, cli::kFormatPeak.address_space);
  }
}

// The server's scan of a workspace that holds the text alone, the stored analysis included.
TEST(WorstCaseTexts, AnalysisStaysWithinTheAnalysisPeak) {
  ScratchDir scratch;
  const fs::path empty_root = scratch.path() / "empty";
  fs::create_directories(empty_root);
  write_whole(scratch.path() / "base-session", scan_session(empty_root));
  const Peaks base = run_measured({TARN_BIN, "server"}, scratch.path(), scratch.path() / "base-session");
  ASSERT_EQ(base.exit_code, 0);
  for (const WorstText& t : worst_texts()) {
    SCOPED_TRACE(std::string(t.what) + ", " + t.file);
    const fs::path root = scratch.path() / "workspace";
    fs::remove_all(root);
    write_whole(root / t.file, t.text);
    write_whole(scratch.path() / "session", scan_session(root));
    const Peaks run = run_measured({TARN_BIN, "server"}, scratch.path(), scratch.path() / "session");
    ASSERT_EQ(run.exit_code, 0);
    const PerSourceByte measured = over(run, base, 0, t.text.size());
    std::printf("analysis %-42s %s: %5.1f bytes of memory, %5.1f of address space per source byte\n", t.what,
                t.file, measured.memory, measured.address_space);
    EXPECT_GE(measured.memory, 2.0);  // the text and its tokens, at least: the file was analysed
    EXPECT_LE(measured.memory, server::kAnalysisPeak.memory);
    EXPECT_LE(measured.address_space, server::kAnalysisPeak.address_space);
  }
}

}  // namespace
}  // namespace tarn::testing
