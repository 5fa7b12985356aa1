// `tarn fmt` on many workers where running in parallel could differ from running file by file:
// one file under several names, too few descriptors, too little memory, a step that throws, and
// an ending by a signal.
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/fmt_command.h"
#include "cli/format_one_file.h"
#include "cli/internal/format_files.h"
#include "cli/run_tarn.h"
#include "common/run_process.h"
#include "support/internal/file_space.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// An ormel program of about `bytes` bytes, and its formatted form.
struct Program {
  std::string text, formatted;
};
Program program_of(size_t bytes) {
  const std::string piece = "f:function(a,b){c:a+b*2;return c};x:f(1,2)\n";
  const std::string formatted_piece = "f: function(a, b) {\n  c: a + b * 2;\n  return c\n};\nx: f(1, 2);\n";
  Program program;
  for (size_t n = bytes / piece.size() + 1; n > 0; --n) {
    program.text += piece;
    program.formatted += formatted_piece;
  }
  return program;
}

class FmtParallel : public ::testing::Test {
 protected:
  // Runs format_files in a child in the scratch tree on `workers` threads, with `limit` set
  // first in the child.
  RunResult format(unsigned workers, const std::function<void()>& limit = {}) {
    return run_forked(
        [&] {
          if (limit) limit();
          return cli::format_files(std::nullopt, workers);
        },
        Launch{root_, {{"NO_COLOR", "1"}}, false, {}});
  }

  static Lines records(const RunResult& run) { return lines_of(strip_timestamps(run.err)); }
  std::string quoted(const std::string& name) const { return "\"" + (root_ / name).string() + "\""; }

  ScratchDir scratch_{"tarn-fmt-parallel"};
  fs::path root_ = scratch_.path();
};

// Links inside the tree name files inside it: each name is read after the write of the name
// before it, so each is formatted, as in a run file by file. With two links to a file, the
// second waits for the first, which waited for the file whose replacement gave it a new inode.
TEST_F(FmtParallel, EveryNameOfOneFileIsFormattedInTurn) {
  const Program program = program_of(2000);
  for (const int links : {1, 2}) {
    const int files = links == 1 ? 10 : 40;
    // f07.orm, then its links f07a.orm and f07b.orm: the walk meets the names of a file in a row.
    const auto name = [](int file, int link) {
      std::string name = std::to_string(100 + file).substr(1);
      return "f" + name + (link < 0 ? "" : std::string(1, static_cast<char>('a' + link))) + ".orm";
    };
    Lines expected;
    for (int k = 0; k < files; ++k) {
      for (int l = -1; l < links; ++l) expected.push_back("INFO  Formatted file: " + quoted(name(k, l)));
    }
    for (unsigned workers : {1u, 8u, 8u, 8u}) {
      SCOPED_TRACE(std::to_string(links) + " links per file on " + std::to_string(workers));
      fs::remove_all(root_);
      fs::create_directories(root_);
      for (int k = 0; k < files; ++k) {
        write_whole(root_ / name(k, -1), program.text);
        for (int l = 0; l < links; ++l) fs::create_symlink(name(k, -1), root_ / name(k, l));
      }
      RunResult run = format(workers);
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(records(run), expected);
      EXPECT_EQ(read_whole(root_ / name(0, 0)), program.formatted);
    }
  }
}

// With a handful of descriptors, reads and writes on many workers run out of them; each is
// tried again alone and succeeds, as it does on one worker.
TEST_F(FmtParallel, ReadsAndWritesShortOfDescriptorsAreRetriedAlone) {
  const Program program = program_of(3000);
  Lines expected;
  for (int k = 0; k < 40; ++k) expected.push_back("INFO  Formatted file: " + quoted("f" + std::to_string(k) + ".orm"));
  const auto few_descriptors = [] {
    const rlimit limit{6, 6};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  };
  for (unsigned workers : {1u, 8u}) {
    for (int k = 0; k < 40; ++k) write_whole(root_ / ("f" + std::to_string(k) + ".orm"), program.text);
    RunResult run = format(workers, few_descriptors);
    EXPECT_EQ(run.exit_code, 0) << workers;
    std::sort(expected.begin(), expected.end());  // the walk's order: f0, f1, f10, f11...
    EXPECT_EQ(records(run), expected) << workers;
    EXPECT_EQ(read_whole(root_ / "f7.orm"), program.formatted) << workers;
  }
}

// Under an address-space limit that a run file by file fits in, the run on many workers
// completes with the same records; a file too large to format even alone is left as it is with
// a warning, and the run goes on.
TEST_F(FmtParallel, UnderAMemoryLimitTheRunEndsAsOnOneWorker) {
  // Formatting 4 MB takes about 200 MB of address space: one such file fits, four do not.
  constexpr size_t kHeadroom = size_t{300} << 20;
  const Program large = program_of(size_t{4} << 20);
  const Program too_large = program_of(size_t{40} << 20);
  const Program small = program_of(1000);
  struct Case {
    const char* name;
    std::vector<const Program*> files;  // f0.orm, f1.orm...
    Lines records;
  } cases[] = {
      {"several large files",
       {&large, &large, &small, &large, &large},
       {"INFO  Formatted file: " + quoted("f0.orm"), "INFO  Formatted file: " + quoted("f1.orm"),
        "INFO  Formatted file: " + quoted("f2.orm"), "INFO  Formatted file: " + quoted("f3.orm"),
        "INFO  Formatted file: " + quoted("f4.orm")}},
      {"one file too large",
       {&small, &too_large, &small},
       {"INFO  Formatted file: " + quoted("f0.orm"),
        "WARN  Left file unformatted: " + quoted("f1.orm") + ": not enough memory to format it",
        "INFO  Formatted file: " + quoted("f2.orm")}},
  };
  const auto limited = [] {
    if (!limit_address_space(kHeadroom)) ::_exit(2);
  };
  for (const Case& c : cases) {
    for (unsigned workers : {1u, 8u}) {
      const std::string what = std::string(c.name) + " on " + std::to_string(workers);
      fs::remove_all(root_);
      fs::create_directories(root_);
      for (size_t i = 0; i < c.files.size(); ++i) write_whole(root_ / ("f" + std::to_string(i) + ".orm"), c.files[i]->text);
      RunResult run = format(workers, limited);
      if (workers == 1 && records(run) != c.records) {
        GTEST_SKIP() << what << ": the limit does not suit this build:\n" << run.err;
      }
      EXPECT_EQ(run.exit_code, 0) << what;
      EXPECT_EQ(records(run), c.records) << what;
      for (size_t i = 0; i < c.files.size(); ++i) {
        const Program& file = *c.files[i];
        EXPECT_EQ(read_whole(root_ / ("f" + std::to_string(i) + ".orm")),
                  &file == &too_large ? file.text : file.formatted)
            << what << ": f" << i;
      }
    }
  }
}

// What a step throws ends the run at its file, as a stop does: the steps in flight end, no
// temporary file is left, the records before the file are written, an ERROR names it, and the
// status is 1. Memory short in a write is tried again alone, as in a read; alone, the write
// fails with a warning and the run goes on.
TEST_F(FmtParallel, AnExceptionInAStepEndsTheRunAtItsFile) {
  const Program program = program_of(20000);
  constexpr int kFiles = 30, kThrows = 12;
  const auto name = [](int file) { return "f" + std::to_string(100 + file).substr(1) + ".orm"; };
  const std::string no_memory =
      "WARN  Failed to write formatted file: Os { code: 12, kind: OutOfMemory, message: \"Cannot allocate memory\" }";
  enum class Throw { Fault, NoMemoryOnce, NoMemory };
  struct Case {
    const char* name;
    Throw what;
    unsigned workers;
    std::string record;  // of the file that throws
    bool ends_there;
  } cases[] = {
      {"a fault", Throw::Fault, 1, "ERROR Failed to format file: " + quoted(name(kThrows)) + ": injected", true},
      {"a fault", Throw::Fault, 8, "ERROR Failed to format file: " + quoted(name(kThrows)) + ": injected", true},
      {"memory short once", Throw::NoMemoryOnce, 1, no_memory, false},
      {"memory short once", Throw::NoMemoryOnce, 8, "INFO  Formatted file: " + quoted(name(kThrows)), false},
      {"memory short", Throw::NoMemory, 8, no_memory, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(c.workers));
    fs::remove_all(root_);
    for (int k = 0; k < kFiles; ++k) write_whole(root_ / name(k), program.text);
    RunResult run = run_forked(
        [&] {
          int attempts = 0;
          return cli::format_files(std::nullopt, c.workers, [&](const fs::path& path) {
            // The others are in flight meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (path.filename() != name(kThrows)) return;
            if (c.what == Throw::Fault) throw std::runtime_error("injected");
            if (c.what == Throw::NoMemory || attempts++ == 0) throw std::bad_alloc();
          });
        },
        Launch{root_, {{"NO_COLOR", "1"}}, false, {}});
    Lines expected;
    for (int k = 0; k < kFiles && !(c.ends_there && k > kThrows); ++k) {
      expected.push_back(k == kThrows ? c.record : "INFO  Formatted file: " + quoted(name(k)));
    }
    EXPECT_EQ(run.exit_code, c.ends_there ? 1 : 0);
    EXPECT_EQ(records(run), expected);
    for (int k = 0; k < kFiles; ++k) {
      const std::string text = read_whole(root_ / name(k));
      if (k == kThrows) {
        EXPECT_EQ(text, c.record.starts_with("INFO") ? program.formatted : program.text) << name(k);
      } else if (k > kThrows && c.ends_there) {
        // Even where its write had run ahead, it is not put in place.
        EXPECT_TRUE(text == program.text) << name(k);
      } else {
        EXPECT_EQ(text, program.formatted) << name(k);
      }
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(root_)) {
      EXPECT_EQ(entry.path().extension(), ".orm") << "left behind: " << entry.path();
    }
  }
}

// A program whose blocks, unlike program_of's, come out of the shared heap once the first file's
// have raised the allocator's mapping threshold: `bytes` of it, at least.
std::string statistics_program(size_t bytes) {
  const std::string piece =
      "/* Small statistics helpers. */\n"
      "mean: function(x) { sum(x) % count(x) }\n"
      "dev: function(x, w,) {\n  m: mean(x);\n  return sqrt(sum((x - m) * (x - m)) % count(x));\n}\n"
      "grid: [[1 2 3, 4 5 6]];\n"
      "cfg: {depth: 3, names: [`a, `b], scale: 1.5};\n"
      "xs: 1 2 3 4 5;\n"
      "show(mean(xs), dev(xs, 1));\n"
      "delete from cfg where depth\n";
  std::string text;
  while (text.size() < bytes) text += piece;
  return text;
}

// Files by name and text, formatted near the limit on the address space.
using Files = std::vector<std::pair<std::string, std::string>>;

class FmtNearTheLimit : public FmtParallel {
 protected:
  // Whether `tarn fmt`, run afresh in a tree of `files`, formats every one of them in `limit`
  // bytes of address space, on the first `cores` cores it may run on (0: on every one). The
  // executable runs afresh, so that the allocator starts as it does for a user.
  bool formats_all(const Files& files, size_t limit, int cores) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    Lines formatted;
    for (const auto& [name, text] : files) {
      write_whole(root_ / name, text);
      formatted.push_back("INFO  Formatted file: " + quoted(name));
    }
    std::sort(formatted.begin(), formatted.end());
    RunResult run = run_process({TARN_BIN, "fmt"}, Launch{root_, {{"NO_COLOR", "1"}}, false, [=] {
                                  const rlimit address_space{limit, limit};
                                  if (::setrlimit(RLIMIT_AS, &address_space) != 0) ::_exit(126);
                                  cpu_set_t allowed;
                                  if (cores == 0 || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
                                  cpu_set_t first;
                                  CPU_ZERO(&first);
                                  for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cores; ++c) {
                                    if (CPU_ISSET(c, &allowed)) {
                                      CPU_SET(c, &first);
                                      ++taken;
                                    }
                                  }
                                  ::sched_setaffinity(0, sizeof first, &first);
                                }});
    Lines seen = records(run);
    std::sort(seen.begin(), seen.end());
    return run.exit_code == 0 && seen == formatted;
  }

  // The least limit, to a quarter of a MiB, in which one core formats every one of `files`; 0
  // where it does not even in 4 GiB (a sanitizer's own address space does not fit any limit).
  size_t least_limit(const Files& files) {
    size_t fails = 0, fits = size_t{4} << 30;
    if (!formats_all(files, fits, 1)) return 0;
    while (fits - fails > (size_t{1} << 18)) {
      const size_t middle = (fails + fits) / 2;
      (formats_all(files, middle, 1) ? fits : fails) = middle;
    }
    return fits;
  }
};

// Near the limit in which one file just fits, a file formatted after another has the room it
// has alone: what the first one held is given back before the second starts.
TEST_F(FmtNearTheLimit, EachFileHasTheRoomItHasAlone) {
  const std::string text = statistics_program(size_t{8} << 20);
  const size_t fits = least_limit({{"f0.orm", text}});
  if (fits == 0) GTEST_SKIP() << "the limit does not suit this build (a sanitizer's own address space?)";
  for (const int cores : {1, 0}) {
    EXPECT_TRUE(formats_all({{"f0.orm", text}, {"f1.orm", text}}, fits, cores))
        << "two files on " << (cores == 1 ? "one core" : "every core") << " in " << (fits >> 10) << " KiB";
  }
}

// A large file formatted alone after many small ones formatted side by side has about the room
// it has after them on one core: the small files' blocks, taken at once on many threads, leave the
// heap they came from little larger than one thread leaves it, and nothing kept of the files
// recorded holds it up. Every core gets 2 MiB more than one core's least: what one core needs
// varies by up to a MiB from run to run (when the cap is read), and the heap keeps up to a MiB
// more of the address space after many threads (4 MiB before it was kept to small blocks).
TEST_F(FmtNearTheLimit, ALargeFileAfterManySmallOnesHasTheRoomItHasOnOneCore) {
  Files files;
  const std::string small = statistics_program(size_t{20} << 10);
  for (int i = 0; i < 300; ++i) files.emplace_back("a" + std::to_string(1000 + i) + ".orm", small);
  files.emplace_back("z.orm", statistics_program(size_t{4} << 20));
  const size_t fits = least_limit(files);
  if (fits == 0) GTEST_SKIP() << "the limit does not suit this build (a sanitizer's own address space?)";
  for (const int cores : {2, 0}) {
    EXPECT_TRUE(formats_all(files, fits + (size_t{2} << 20), cores))
        << "on " << (cores == 2 ? "two cores" : "every core") << " in " << (fits >> 10) << " KiB and 2 MiB";
  }
}

// Starts `tarn fmt` on every core in the scratch tree, its records dropped; `in_child` runs in the
// child just before the executable starts.
pid_t start_fmt(const fs::path& root, const std::function<void()>& in_child = {}, const fs::path& log = "/dev/null") {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(root.c_str()) != 0) ::_exit(126);
    const int records = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(records, STDERR_FILENO);
    ::setenv("NO_COLOR", "1", 1);
    // SIGQUIT would leave a core file in the tree.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // The run starts with each signal's usual action and an empty mask, though the tests were
    // started ignoring some (nohup ignores SIGHUP, a shell's background job SIGINT and SIGQUIT),
    // which the run would keep ignoring; a case that wants one ignored sets it in `in_child`.
    take_default_signals();
    if (in_child) in_child();
    ::execl(TARN_BIN, TARN_BIN, "fmt", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Whether `seen` came true within 20 seconds.
bool wait_until(const std::function<bool()>& seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (seen()) return true;
  }
  return false;
}

bool temporary_file_in(const fs::path& root) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".tmp") return true;
  }
  return false;
}

// How many files below `root` hold `formatted`; each of the others must hold `text`, and there
// must be nothing else.
size_t count_formatted(const fs::path& root, const Program& program) {
  size_t formatted = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) continue;
    EXPECT_EQ(entry.path().extension(), ".orm") << "left behind: " << entry.path();
    const std::string text = read_whole(entry.path());
    if (text == program.formatted) {
      ++formatted;
    } else {
      // Not EXPECT_EQ: its account of how two texts of megabytes differ would take gigabytes.
      EXPECT_TRUE(text == program.text) << entry.path() << " holds neither its old text nor its new text";
    }
  }
  return formatted;
}

// A signal that ends a run in the middle ends it with that signal, no temporary file is left,
// and every file holds either its old text or its whole formatted text. A signal the run was
// started ignoring (as nohup starts it) stays ignored, and the run completes.
TEST_F(FmtParallel, ASignalEndsTheRunWithoutTemporaryFiles) {
  const Program program = program_of(20000);
  constexpr size_t kFiles = 300;
  const struct Case {
    int signal;
    bool ignored_at_start = false;
  } cases[] = {{SIGINT}, {SIGTERM}, {SIGHUP}, {SIGQUIT}, {SIGHUP, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(::strsignal(c.signal)) + (c.ignored_at_start ? ", ignored at start" : ""));
    fs::remove_all(root_);
    for (size_t k = 0; k < kFiles; ++k) {
      write_whole(root_ / ("d" + std::to_string(k % 10)) / ("f" + std::to_string(k) + ".orm"), program.text);
    }
    const pid_t pid = start_fmt(root_, [&] {
      if (c.ignored_at_start) ::signal(c.signal, SIG_IGN);
    });
    ASSERT_GT(pid, 0);
    // The signal comes while files are in flight.
    const bool seen = wait_until([&] { return temporary_file_in(root_); });
    ::kill(pid, c.signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(seen) << "no temporary file appeared";
    const size_t formatted = count_formatted(root_, program);
    if (c.ignored_at_start) {
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(formatted, kFiles);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << "ended with " << status;
      EXPECT_EQ(WTERMSIG(status), c.signal);
      EXPECT_LT(formatted, kFiles) << "the run ended before the signal";
    }
  }
}

// A signal at any moment of a run on every core ends it between two files: the files whose text
// changed are exactly those with a "Formatted file" record, each holds its old text or its whole
// formatted text, and no temporary file is left. Files formatted ahead of their turn stay as they
// were.
TEST_F(FmtParallel, ASignalLeavesARecordForEveryFileItFormatted) {
  const Program program = program_of(3000);
  constexpr size_t kFiles = 400;
  const fs::path tree = root_ / "tree";
  const fs::path log = root_ / "fmt.log";
  std::mt19937 random(std::random_device{}());
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (int round = 0; round < 6; ++round) {
      const int delay_us = std::uniform_int_distribution<int>(0, 40000)(random);
      SCOPED_TRACE(std::string(::strsignal(signal)) + " " + std::to_string(delay_us) + " us after the first write");
      fs::remove_all(tree);
      for (size_t k = 0; k < kFiles; ++k) {
        write_whole(tree / ("d" + std::to_string(k % 7)) / ("f" + std::to_string(k) + ".orm"), program.text);
      }
      const pid_t pid = start_fmt(tree, {}, log);
      ASSERT_GT(pid, 0);
      const bool seen = wait_until([&] { return temporary_file_in(tree); });
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      ::kill(pid, signal);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(seen) << "no temporary file appeared";
      std::set<fs::path> recorded;
      const std::string prefix = "INFO  Formatted file: \"";
      for (const std::string& line : lines_of(strip_timestamps(read_whole(log)))) {
        ASSERT_TRUE(line.starts_with(prefix) && line.ends_with("\"")) << line;
        recorded.insert(line.substr(prefix.size(), line.size() - prefix.size() - 1));
      }
      std::set<fs::path> changed;
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree)) {
        if (entry.is_regular_file() && read_whole(entry.path()) == program.formatted) changed.insert(entry.path());
      }
      EXPECT_EQ(changed, recorded);
      (void)count_formatted(tree, program);  // old or whole new text, and no temporary file
      if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), signal);
      } else {
        EXPECT_EQ(recorded.size(), kFiles) << "ended with " << status << " before the signal";
      }
    }
  }
}

// The read end of a fifo whose reader never reads: the log of a run blocks once the pipe is full.
class StuckLog {
 public:
  explicit StuckLog(const fs::path& path) : path_(path) {
    if (::mkfifo(path.c_str(), 0600) == 0) reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~StuckLog() {
    if (reader_ >= 0) ::close(reader_);
  }
  StuckLog(const StuckLog&) = delete;
  StuckLog& operator=(const StuckLog&) = delete;

  bool ready() const { return reader_ >= 0; }
  // Whether the pipe is too full for one more record; a record's write then waits for a read.
  bool full() const {
    int queued = 0;
    return ::ioctl(reader_, FIONREAD, &queued) == 0 && queued > ::fcntl(reader_, F_GETPIPE_SZ) - PIPE_BUF;
  }
  // Reads what the pipe holds, once its writer has ended.
  std::string drain() const {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(reader_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

 private:
  fs::path path_;
  int reader_ = -1;
};

// How a child ended, within `limit` of the call; a child still running then is killed.
struct Ending {
  int status = 0;
  bool in_time = false;
  std::chrono::milliseconds took{};
};
Ending wait_for_end(pid_t pid, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  Ending ending;
  while (::waitpid(pid, &ending.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ending.status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ending.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ending.in_time = ending.took <= limit;
  return ending;
}

// The files named by "Formatted file" records in `log`; any other line fails the test.
std::set<fs::path> formatted_in(const std::string& log) {
  std::set<fs::path> recorded;
  const std::string prefix = "INFO  Formatted file: \"";
  for (const std::string& line : lines_of(strip_timestamps(log))) {
    EXPECT_TRUE(line.starts_with(prefix) && line.ends_with("\"")) << line;
    if (line.starts_with(prefix)) recorded.insert(line.substr(prefix.size(), line.size() - prefix.size() - 1));
  }
  return recorded;
}

// Pins the calling process to the first core it may run on.
void take_one_core() {
  cpu_set_t cores;
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &cores)) {
      CPU_ZERO(&cores);
      CPU_SET(core, &cores);
      ::sched_setaffinity(0, sizeof cores, &cores);
      return;
    }
  }
}

// With the log on a pipe that no one reads, the record of a file waits for ever; a signal ends the
// run all the same, within a second or so, on one core (file by file) as on every core. Each file
// holds its old text or its whole new text, no temporary file is left, every record in the pipe
// is of a changed file, and at most the one file whose record was waiting changed without one.
TEST_F(FmtParallel, ASignalEndsTheRunWhileItsLogIsStuck) {
  const Program program = program_of(40);
  constexpr size_t kFiles = 3000;
  const fs::path tree = root_ / "tree";
  const struct Case {
    int signal;
    bool one_core;
  } cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}, {SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(::strsignal(c.signal)) + (c.one_core ? " on one core" : " on every core"));
    fs::remove_all(tree);
    for (size_t k = 0; k < kFiles; ++k) {
      write_whole(tree / ("d" + std::to_string(k % 10)) / ("f" + std::to_string(k) + ".orm"), program.text);
    }
    const fs::path fifo = root_ / "log";
    fs::remove(fifo);
    const StuckLog log(fifo);
    ASSERT_TRUE(log.ready());
    const pid_t pid = start_fmt(tree, c.one_core ? take_one_core : std::function<void()>{}, fifo);
    ASSERT_GT(pid, 0);
    const bool stuck = wait_until([&] { return log.full(); });
    // The record's write has begun to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, c.signal);
    const Ending ending = wait_for_end(pid, std::chrono::milliseconds(2000));
    ASSERT_TRUE(stuck) << "the log never filled";
    EXPECT_TRUE(ending.in_time) << "took " << ending.took.count() << " ms";
    ASSERT_TRUE(WIFSIGNALED(ending.status)) << "ended with " << ending.status;
    EXPECT_EQ(WTERMSIG(ending.status), c.signal);
    const std::set<fs::path> recorded = formatted_in(log.drain());
    std::set<fs::path> changed;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree)) {
      if (entry.is_regular_file() && read_whole(entry.path()) == program.formatted) changed.insert(entry.path());
    }
    EXPECT_TRUE(std::includes(changed.begin(), changed.end(), recorded.begin(), recorded.end()));
    EXPECT_LE(changed.size(), recorded.size() + 1);
    EXPECT_LT(changed.size(), kFiles) << "the run ended before the signal";
    (void)count_formatted(tree, program);  // old or whole new text, and no temporary file
  }
}

// The same for one file formatted alone: its record waits on the full pipe after its replacement,
// and a signal then ends the run with the file replaced and no temporary file left.
TEST_F(FmtParallel, ASignalEndsAOneFileRunWhileItsLogIsStuck) {
  const Program program = program_of(2000);
  const fs::path file = root_ / "f.orm";
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    write_whole(file, program.text);
    const fs::path fifo = root_ / "log";
    fs::remove(fifo);
    const StuckLog log(fifo);
    ASSERT_TRUE(log.ready());
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      take_default_signals();
      if (::chdir(root_.c_str()) != 0) ::_exit(126);
      const int writer = ::open(fifo.c_str(), O_WRONLY);
      if (writer < 0) ::_exit(126);
      ::dup2(writer, STDERR_FILENO);
      // The pipe is filled up to less than a record's room.
      const int room = ::fcntl(writer, F_GETPIPE_SZ);
      if (room <= 0 || ::write(writer, std::string(static_cast<size_t>(room), '\n').data(), room - 16) != room - 16) {
        ::_exit(126);
      }
      ::_exit(format_one_file("f.orm"));
    }
    ASSERT_GT(pid, 0);
    const bool replaced = wait_until([&] { return read_whole(file) == program.formatted; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, signal);
    const Ending ending = wait_for_end(pid, std::chrono::milliseconds(2000));
    ASSERT_TRUE(replaced) << "the file was not replaced";
    EXPECT_TRUE(ending.in_time) << "took " << ending.took.count() << " ms";
    ASSERT_TRUE(WIFSIGNALED(ending.status)) << "ended with " << ending.status;
    EXPECT_EQ(WTERMSIG(ending.status), signal);
    EXPECT_EQ(read_whole(file), program.formatted);
    EXPECT_FALSE(temporary_file_in(root_));
  }
}

// Writes half of the first write at a file's start, then waits 2.5 seconds before it goes on:
// longer than a signal waits for the steps in flight (about a second) unless it waits for the
// change itself. Every other write goes straight through.
ssize_t first_write_waits_half_way(int fd, const void* bytes, size_t size, off_t offset) {
  static bool waited = false;
  if (waited || offset != 0 || size < 2) return ::pwrite(fd, bytes, size, offset);
  waited = true;
  const ssize_t written = ::pwrite(fd, bytes, size / 2, offset);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  return written;
}

// A user who may not add files to the folder has each file written in place, which a signal
// must not cut short: every file holds its old text or its whole new text, never a mix. The
// signal comes as the first file starts to change, while the files after it are being written;
// the run is repeated, as each one catches only the writes then in flight. Where the write of the
// first file waits half-way for longer than the signal waits for the steps in flight (the run in
// the child itself, through the seam of its writes), the signal still waits for the file's whole
// new text.
TEST_F(FmtParallel, ASignalDuringWritesInPlaceLeavesNoFileHalfWritten) {
  // Large enough that writing one takes a while; the formatted text is the longer, so a write cut
  // short leaves old text or zeros after the new.
  const Program program = program_of(size_t{4} << 20);
  constexpr int kFiles = 8;
  const bool root_runs = ::geteuid() == 0;
  // As root, the run drops to a user of its own (root writes in any folder); otherwise the
  // user's own folder, made read-only, is closed to it.
  const fs::path folder = root_ / "shut";
  const auto unprivileged = [&] {
    if (root_runs && !become_user(kNobody, kNobody)) ::_exit(126);
  };
  if (root_runs) {
    ::chmod(root_.c_str(), 0755);
    const RunResult reach = run_forked(
        [&] {
          unprivileged();
          return ::access(root_.c_str(), X_OK) == 0 && ::access(TARN_BIN, X_OK) == 0 ? 0 : 1;
        },
        {});
    if (reach.exit_code != 0) GTEST_SKIP() << "the scratch tree or the executable is closed to other users";
  }
  const struct Case {
    int signal;
    int rounds;
    bool slow_write = false;  // the first file's write waits half-way past the signal's grace
  } cases[] = {{SIGINT, 4}, {SIGTERM, 4}, {SIGTERM, 1, true}};
  for (const Case& c : cases) {
    const int signal = c.signal;
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(std::string(::strsignal(signal)) + (c.slow_write ? ", a slow write" : "") + ", round " +
                   std::to_string(round));
      ::chmod(folder.c_str(), 0755);
      fs::remove_all(folder);
      fs::create_directories(folder);
      std::vector<fs::path> files;
      for (int k = 0; k < kFiles; ++k) {
        files.push_back(folder / (std::string(k < 10 ? "f0" : "f") + std::to_string(k) + ".orm"));
        write_whole(files.back(), program.text);
        if (root_runs) {
          ASSERT_EQ(::chown(files.back().c_str(), kNobody, kNobody), 0);
        }
      }
      if (root_runs) {
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
      }
      ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
      struct stat before {};
      ASSERT_EQ(::stat(files[0].c_str(), &before), 0);

      // The run keeps one core free, so that the signal comes as soon as the first file changes.
      const pid_t pid = start_fmt(folder, [&] {
        cpu_set_t cores;
        if (::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 1) {
          for (int core = CPU_SETSIZE - 1; core >= 0; --core) {
            if (CPU_ISSET(core, &cores)) {
              CPU_CLR(core, &cores);
              break;
            }
          }
          ::sched_setaffinity(0, sizeof cores, &cores);
        }
        unprivileged();
        if (c.slow_write) {
          tarn::fs::internal::write_at = first_write_waits_half_way;
          ::_exit(cli::format_files(std::nullopt, 0));
        }
      });
      ASSERT_GT(pid, 0);
      const bool seen = wait_until([&] {
        struct stat now {};
        return ::stat(files[0].c_str(), &now) == 0 &&
               (now.st_size != before.st_size || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
                now.st_mtim.tv_sec != before.st_mtim.tv_sec);
      });
      ::kill(pid, signal);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(seen) << "the first file was not written";
      ASSERT_TRUE(WIFSIGNALED(status)) << "ended with " << status;
      EXPECT_EQ(WTERMSIG(status), signal);
      struct stat after {};
      ASSERT_EQ(::stat(files[0].c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced, not written in place";
      // The writes in flight may all complete before the end: only a mix fails.
      (void)count_formatted(folder, program);
      // The signal came once the first file had begun to change: it waited for the whole change.
      if (c.slow_write) {
        EXPECT_TRUE(read_whole(files[0]) == program.formatted) << "the slow write was not made whole";
      }
    }
  }
  ::chmod(folder.c_str(), 0755);
}

}  // namespace
}  // namespace tarn::testing
