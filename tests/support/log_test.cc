// The logger: record bytes, dropped levels, and the colour rule, in-process and in the real
// executable with standard error on a file or on a terminal.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_process.h"
#include "support/log.h"

namespace tarn::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2025-03-01T09:05:07 UTC plus `fraction`.
system_clock::time_point at(std::chrono::nanoseconds fraction) {
  // The fraction is cast to the clock's own duration, so it could be truncated on a clock whose
  // tick is coarser than a nanosecond.
  return system_clock::time_point(std::chrono::seconds(1740819907)) +
         std::chrono::duration_cast<system_clock::duration>(fraction);
}

// Level names are padded to five characters, so WARN and INFO carry a trailing space inside the
// brackets.
TEST(LogRecord, PlainBytesForEachLevel) {
  const struct {
    Level level;
    const char* record;
  } cases[] = {
      {Level::Error, "[2025-03-01T09:05:07.042Z ERROR] m\n"},
      {Level::Warn, "[2025-03-01T09:05:07.042Z WARN ] m\n"},
      {Level::Info, "[2025-03-01T09:05:07.042Z INFO ] m\n"},
      {Level::Debug, "[2025-03-01T09:05:07.042Z DEBUG] m\n"},
      {Level::Trace, "[2025-03-01T09:05:07.042Z TRACE] m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_record(c.level, "m", false, at(milliseconds(42))), c.record);
  }
}

TEST(LogRecord, ColouredBytesForEachLevel) {
  // open and close are the same for every level. Only the styled level between them changes per
  // row.
  const std::string open = "\x1b[90m[\x1b[0m2025-03-01T09:05:07.042Z ";
  const std::string close = "\x1b[90m]\x1b[0m m\n";
  const struct {
    Level level;
    std::string styled_level;
  } cases[] = {
      {Level::Error, "\x1b[1m\x1b[31mERROR\x1b[0m"},
      {Level::Warn, "\x1b[33mWARN \x1b[0m"},
      {Level::Info, "\x1b[32mINFO \x1b[0m"},
      {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
      {Level::Trace, "\x1b[36mTRACE\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_record(c.level, "m", true, at(milliseconds(42))), open + c.styled_level + close);
  }
}

TEST(LogRecord, ContinuationLinesAreIndentedByFourSpaces) {
  EXPECT_EQ(format_record(Level::Info, "one\ntwo\nthree", false, at(milliseconds(42))),
            "[2025-03-01T09:05:07.042Z INFO ] one\n    two\n    three\n");
  // The indent is not styled, even with colour.
  const std::string coloured = format_record(Level::Warn, "a\nb", true, at(milliseconds(42)));
  // The tail begins right after the closing bracket's reset, so any style on the indent would
  // break the match.
  const std::string tail = "]\x1b[0m a\n    b\n";
  ASSERT_GE(coloured.size(), tail.size());
  EXPECT_EQ(coloured.substr(coloured.size() - tail.size()), tail);
}

// 1'500'000 ns is 1.5 ms and must print 001; 999'999'999 ns must print 999 and not carry into the
// next second.
TEST(LogRecord, MillisecondsAreCutNotRounded) {
  const struct {
    std::chrono::nanoseconds fraction;
    const char* time;
  } cases[] = {
      {std::chrono::nanoseconds(0), "09:05:07.000Z"},
      {std::chrono::nanoseconds(999'999'999), "09:05:07.999Z"},
      {std::chrono::nanoseconds(1'500'000), "09:05:07.001Z"},
      {std::chrono::nanoseconds(42'900'000), "09:05:07.042Z"},
  };
  for (const auto& c : cases) {
    const std::string record = format_record(Level::Info, "m", false, at(c.fraction));
    EXPECT_NE(record.find(std::string("2025-03-01T") + c.time + " "), std::string::npos) << record;
  }
}

// Read from the rows: a non-empty NO_COLOR forbids colour even when forced. A non-empty
// CLICOLOR_FORCE forces colour onto a file, even with the value "0". CLICOLOR "0" turns it off on
// a terminal. CI, CLICOLOR or a TERM other than dumb turn it on there. With nothing set, colour
// stays off.
TEST(LogColour, RuleTable) {
  using Env = std::map<std::string, std::string>;
  const struct {
    Env env;
    bool terminal;
    bool colour;
  } cases[] = {
      {{}, true, false},
      {{}, false, false},
      {{{"TERM", "xterm"}}, true, true},
      {{{"TERM", "xterm"}}, false, false},
      {{{"TERM", "dumb"}}, true, false},
      {{{"CI", ""}}, true, true},
      {{{"CLICOLOR", ""}}, true, true},
      {{{"TERM", "dumb"}, {"CLICOLOR", "1"}}, true, true},
      {{{"TERM", "xterm"}, {"CLICOLOR", "0"}}, true, false},
      {{{"CLICOLOR_FORCE", "0"}}, false, true},
      {{{"CLICOLOR_FORCE", ""}, {"TERM", "xterm"}}, false, false},  // empty does not force
      {{{"CLICOLOR_FORCE", "1"}, {"CLICOLOR", "0"}}, false, true},
      {{{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, true, false},
      {{{"NO_COLOR", ""}, {"TERM", "xterm"}}, true, true},  // empty does not forbid
  };
  // The lookup lambda captures nothing, so it reaches the current row's variables through this
  // static, which is reassigned before each case.
  static Env current;
  for (const auto& c : cases) {
    current = c.env;
    const EnvLookup lookup = [](const char* name) -> const char* {
      auto it = current.find(name);
      return it == current.end() ? nullptr : it->second.c_str();
    };
    std::string label;
    for (const auto& [name, value] : c.env) label += name + "=" + value + " ";
    EXPECT_EQ(decide_colour(lookup, c.terminal), c.colour) << label << (c.terminal ? "terminal" : "file");
  }
}

// Counts how often it is formatted.
struct Costly {};
// The test resets this counter and reads it after logging, to tell whether arguments were
// formatted at all.
int g_formatted = 0;

}  // namespace
}  // namespace tarn::log

// The specialisation has to sit outside tarn::log, which is why both namespaces are closed around
// it.
template <>
struct fmt::formatter<tarn::log::Costly> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const tarn::log::Costly&, fmt::format_context& ctx) const {
    ++tarn::log::g_formatted;
    return fmt::format_to(ctx.out(), "costly");
  }
};

namespace tarn::log {
namespace {

// Standard error redirected to a file while `body` runs; returns what was written.
template <typename Body>
std::string capture_stderr(Body body) {
  const tarn::testing::ScratchDir scratch("tarn-log");
  const std::filesystem::path path = scratch.path() / "stderr";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Saving descriptor 2 and restoring it afterwards keeps later test output on the real standard
  // error. The file is read only after it has been closed.
  const int saved = ::dup(2);
  ::dup2(file, 2);
  body();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  return tarn::testing::read_whole(path);
}

// debug and trace must drop the record before formatting: g_formatted stays 0. The info call then
// formats once.
TEST(LogEmit, DebugAndTraceWriteNothingAndFormatNothing) {
  g_formatted = 0;
  const std::string written = capture_stderr([] {
    debug("tarn", "value {}", Costly{});
    trace("tarn", "value {}", Costly{});
  });
  EXPECT_EQ(written, "");
  EXPECT_EQ(g_formatted, 0);

  const std::string info_written = capture_stderr([] { info("tarn", "value {}", Costly{}); });
  EXPECT_EQ(g_formatted, 1);
  EXPECT_NE(info_written.find(" INFO ] value costly\n"), std::string::npos) << info_written;
}

// A record too large to format in the memory left is written all the same, plainer: a caller
// that has just replaced a file still gets to say so.
TEST(LogEmit, ARecordWithoutTheMemoryToFormatItIsWrittenPlain) {
  const std::string message(size_t{32} << 20, 'm');
  const tarn::testing::RunResult run = tarn::testing::run_forked(
      [&] {
        // 125 tells a failed limit apart from a failed write_record.
        if (!tarn::testing::limit_address_space(size_t{8} << 20)) return 125;
        write_record(Level::Warn, message);
        return 0;
      },
      {});
  ASSERT_EQ(run.exit_code, 0);
  // The run prints its real time, so this header is used for its length, with the timestamps
  // stripped before comparing.
  const std::string header = "[2025-03-01T09:05:07.042Z WARN ] ";
  // The expected size is the header plus all 32 MiB of the message plus the newline, so nothing
  // was cut.
  ASSERT_EQ(run.err.size(), header.size() + message.size() + 1);
  EXPECT_EQ(tarn::testing::strip_timestamps(run.err.substr(0, header.size() + 1)), "WARN  m");
  EXPECT_TRUE(run.err.ends_with(message + "\n"));
}

// The real executable, made to log one ERROR record: `vim` with a file where its directory goes.
class LoggingRun {
 public:
  // A file where vim's syntax folder would go makes `tarn vim` fail with "File exists" and log one
  // ERROR record.
  LoggingRun() { tarn::testing::write_whole(scratch_.path() / ".vim/syntax", "x"); }

  // Standard error of `tarn vim` with exactly `env` (plus HOME), on a terminal or a file.
  std::string run(const tarn::testing::Env& env, bool terminal) const {
    tarn::testing::Launch how{{}, env, true, {}};
    // HOME points into the scratch folder so the run meets the file written by the constructor.
    how.env["HOME"] = scratch_.path().string();
    if (terminal) return tarn::testing::run_on_terminal({TARN_BIN, "vim"}, how).screen;
    return tarn::testing::run_process({TARN_BIN, "vim"}, how).err;
  }

 private:
  tarn::testing::ScratchDir scratch_{"tarn-log-home"};
};

TEST(LogColour, RealExecutableOnTerminalOrFile) {
  const struct {
    tarn::testing::Env env;
    bool terminal;
    bool colour;
  } cases[] = {
      {{}, true, false},
      {{{"CI", ""}}, true, true},
      {{{"TERM", "xterm"}}, true, true},
      {{{"TERM", "dumb"}}, true, false},
      {{{"TERM", "dumb"}, {"CLICOLOR", "1"}}, true, true},
      {{{"TERM", "dumb"}, {"CLICOLOR", "0"}}, true, false},
      {{{"TERM", "xterm"}}, false, false},
      {{{"CLICOLOR_FORCE", "0"}}, false, true},
      {{{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, false, false},
      {{{"NO_COLOR", "1"}, {"TERM", "xterm"}}, true, false},
  };
  LoggingRun logging;
  for (const auto& c : cases) {
    std::string label = c.terminal ? "terminal:" : "file:";
    for (const auto& [name, value] : c.env) label += " " + name + "=" + value;
    SCOPED_TRACE(label);
    const std::string err = logging.run(c.env, c.terminal);
    // The record itself must be present before its colour is judged.
    ASSERT_NE(err.find("Failed to install vim syntax: File exists (os error 17)"), std::string::npos) << err;
    if (c.colour) {
      EXPECT_NE(err.find("\x1b[90m[\x1b[0m"), std::string::npos) << err;
      EXPECT_NE(err.find("\x1b[1m\x1b[31mERROR\x1b[0m\x1b[90m]\x1b[0m Failed"), std::string::npos) << err;
    } else {
      // Without colour, not one escape byte may appear anywhere in the output.
      EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
      EXPECT_NE(err.find(" ERROR] Failed"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace tarn::log
