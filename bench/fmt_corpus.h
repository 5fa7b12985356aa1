// Sources as people write them for the `tarn fmt` benchmarks, and one timed run of the real
// executable in a child process.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "random.h"

namespace tarn::bench {

inline const char* const kNames[] = {"price", "qty", "trades", "window", "sym",   "total",
                                     "avg_px", "result", "orders", "vwap", "ids", "spread", "bid", "ask", "tbl", "notional", "fills", "book"};
inline const char* const kValues[] = {"42", "3.14159", "0n", "1 2 3 4 5", "2.5 3.5 0n 1e", "100i", "0x1F",
                                      "101b", "0w", "2024.01.15", "09:30:00.000", "2024.01.15D12:30:00",
                                      "`AAPL", "`a`b`c", "\"text with spaces\""};
inline const char* const kInfix[] = {"+", "-", "*", "%", "<=", "=", "mod", "xbar"};

inline std::string value(Random& r) { return r.pick(kValues); }
inline std::string name(Random& r) { return r.pick(kNames); }

// Statements as people write them, spacing a little off so that the printer has work to do,
// comments only where the layout keeps them (own lines, ends of statements).
inline std::string ormel_statement(Random& r) {
  const std::string a = name(r), b = name(r), c = name(r);
  switch (r.below(11)) {
    case 0: return "// " + a + " is derived from " + b + "\n";
    case 1:
      return a + ": function(t, w) {\n  m: sum(t * w) % count(t);\n  return m " + r.pick(kInfix) + " " + value(r) +
             ";\n};\n";
    case 2:
      return a + ": select sym, value: qty * px by sym from " + b + " where qty > 75, px < 100 limit 10;\n";
    case 3:
      return "if (" + a + " > " + value(r) + ") {\n  show(\"large\");\n} else {\n  " + b + ":" + value(r) + ";\n}\n";
    case 4: return "while (i < count(" + a + ")) {\n  total: total + " + a + "(i);\n  i: i + 1;\n}\n";
    case 5: return a + ": {depth: 3, names: [`a, `b], scale: " + value(r) + "};\n";
    case 6: return "try {\n  risky(" + a + ", 2);\n} catch (err) {\n  log(err);\n}\n";
    case 7: return a + ":" + b + " " + r.pick(kInfix) + " " + value(r) + ";  // note on " + c + "\n";
    case 8:
      return a + ": join(" + b + ", " + c + ", " + value(r) + ", " + value(r) + ", " + value(r) + ", " + value(r) +
             ", " + value(r) + ", " + value(r) + ");\n";
    case 9: return "\n";
    default: return a + ": ([] sym: `a`b`c, qty: 100 200 300, px: " + value(r) + ");\n";
  }
}

inline std::string brisel_statement(Random& r) {
  const std::string a = name(r), b = name(r), c = name(r);
  switch (r.below(11)) {
    case 0: return "// " + a + " is derived from " + b + "\n";
    case 1: return a + ": {[t; w] m: sum[t * w] % count t; m " + r.pick(kInfix) + " " + value(r) + "};\n";
    case 2:
      return a + ": select sym, value: qty * px by sym from " + b + " where qty > 75, px < 100 limit 10;\n";
    case 3: return a + ": $[total > 1000; `high; total > 0; `low; " + value(r) + "];\n";
    case 4: return "if[" + a + " > 0; show[\"pos\"]; " + b + ":" + value(r) + "];\n";
    case 5: return "while[i < count " + a + "; total: total + " + a + "[i]; i: i + 1];\n";
    case 6: return a + ": (" + value(r) + "; " + value(r) + "; " + value(r) + ");\n";
    case 7: return a + ":" + b + " " + r.pick(kInfix) + " " + value(r) + ";  // note on " + c + "\n";
    case 8:
      return a + ": join[" + b + "; " + c + "; " + value(r) + "; " + value(r) + "; " + value(r) + "; " + value(r) +
             "; " + value(r) + "; " + value(r) + "];\n";
    case 9: return "\n";
    default: return a + ": ([] sym: `a`b`c; qty: 100 200 300; px: " + value(r) + ");\n";
  }
}

// Statements of one syntax until the text holds at least `bytes`.
inline std::string program(Random& r, bool ormel, size_t bytes) {
  std::string out;
  out.reserve(bytes + 256);
  while (out.size() < bytes) out += ormel ? ormel_statement(r) : brisel_statement(r);
  return out;
}

inline std::string tarn_binary() {
  const char* from_env = std::getenv("TARN_BIN");
  return from_env != nullptr && *from_env != '\0' ? from_env : TARN_BIN;
}

// Keeps the calling process (a forked child, before its exec) to the last processor it may run
// on, where the machine's other work is least likely to land first: a run on one core.
inline void keep_to_one_core() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) last = cpu;
  }
  if (last < 0) return;
  CPU_ZERO(&set);
  CPU_SET(last, &set);
  (void)::sched_setaffinity(0, sizeof set, &set);
}

struct TarnRun {
  bool ok = false;     // exited with 0
  double seconds = 0;  // from fork to exit
  long peak_kb = 0;    // the child's peak resident set
};

// Runs `tarn ARGS` in `cwd`, its log thrown away (writing it would only cost the terminal time),
// on every core or on one.
inline TarnRun run_tarn(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
                        bool one_core = false) {
  const std::string binary = tarn_binary();
  std::vector<const char*> argv{binary.c_str()};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stderr);
    if (one_core) keep_to_one_core();
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(binary.c_str(), const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  TarnRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peak_kb = usage.ru_maxrss;
  return run;
}

}  // namespace tarn::bench
