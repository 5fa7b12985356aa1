#include "syntax/source_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/run_process.h"
#include "syntax/token.h"

namespace tarn::syntax {
namespace {

using Kind = SourceFileError::Kind;

// Every way a read can fail is told apart, so that a caller can report each one as it should.
TEST(ReadSourceFile, TellsWhyThereIsNoText) {
  testing::ScratchDir dir;
  const std::filesystem::path good = dir.path() / "a.orm";
  testing::write_whole(good, "x: \"\xC3\xA9\";\n");
  testing::write_whole(dir.path() / "bad.orm", "x: \"\xFF\";\n");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.orm").c_str(), 0600), 0);
  // Sparse: the size is what counts, and it is refused before a byte is read.
  const std::filesystem::path huge = dir.path() / "huge.orm";
  testing::write_whole(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMaxSourceBytes) + 1), 0);

  struct stat as_read {};
  EXPECT_EQ(read_source_file(good, &as_read), "x: \"\xC3\xA9\";\n");
  EXPECT_EQ(as_read.st_size, 9);

  struct Case {
    const char* name;
    std::filesystem::path path;
    Kind kind;
    int code;
  };
  const Case cases[] = {
      {"missing", dir.path() / "none.orm", Kind::System, ENOENT},
      {"through a file", good / "b.orm", Kind::System, ENOTDIR},
      {"a folder", dir.path(), Kind::System, EISDIR},
      {"a pipe", dir.path() / "pipe.orm", Kind::NotRegular, 0},
      {"too large", huge, Kind::TooLarge, 0},
      {"not UTF-8", dir.path() / "bad.orm", Kind::NotUtf8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceFileError error{Kind::System, -1};
    EXPECT_EQ(read_source_file(c.path, nullptr, &error), std::nullopt);
    EXPECT_EQ(error.kind, c.kind);
    if (c.kind == Kind::System) {
      EXPECT_EQ(error.code, c.code);
    }
  }
}

// A text that does not fit in the memory there is, from a file or from a device without end, is
// a failed read (ENOMEM), not an exception: `fmt`, `parse` and the server's scans share this read.
TEST(ReadSourceFile, TextBeyondTheMemoryThereIsIsAFailedRead) {
  testing::ScratchDir dir;
  const std::filesystem::path huge = dir.path() / "huge.orm";
  testing::write_whole(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 30), 0);  // sparse
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(SourceFileError*)> read;
  } cases[] = {
      {"a file", [&](SourceFileError* error) { return read_source_file(huge, nullptr, error); }},
      {"a device without end", [](SourceFileError* error) { return read_named_source_file("/dev/zero", error); }},
  };
  for (const Case& c : cases) {
    const testing::RunResult run = testing::run_forked(
        [&] {
          if (!testing::limit_address_space(size_t{128} << 20)) return 126;
          SourceFileError error;
          const bool read = c.read(&error).has_value();
          return !read && error.kind == Kind::System && error.code == ENOMEM ? 0 : 1;
        },
        {});
    EXPECT_EQ(run.exit_code, 0) << c.name;
  }
}

// Texts longer than one read come back whole, from a file and from a pipe alike.
TEST(ReadSourceFile, ReadsTextsOfManyReadsWhole) {
  testing::ScratchDir dir;
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += "x" + std::to_string(i) + ": " + std::to_string(i) + ";\n";
  const std::filesystem::path file = dir.path() / "long.orm";
  testing::write_whole(file, text);
  EXPECT_EQ(read_source_file(file), text);

  const std::filesystem::path pipe = dir.path() / "pipe.orm";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::thread writer([&] { testing::write_whole(pipe, text); });
  EXPECT_EQ(read_named_source_file(pipe), text);
  writer.join();
}

}  // namespace
}  // namespace tarn::syntax
