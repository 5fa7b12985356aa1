// Reading a source file whole: for the `fmt` and `parse` drivers and the server's scans.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarn::syntax {

// Why a source file gave no text.
struct SourceFileError {
  enum class Kind : uint8_t {
    System,      // opening or reading failed with the errno in `code` (a folder gives EISDIR, a text
                 // too large for the memory there is ENOMEM)
    NotRegular,  // a pipe, a device or a socket
    TooLarge,    // more bytes than a syntax tree's offsets reach (kMaxSourceBytes)
    NotUtf8,
  };
  Kind kind = Kind::System;
  int code = 0;
};

// The whole text of a regular file that holds valid UTF-8, or nothing; `error`, when given,
// says why. A pipe is refused, not read, so that it cannot block the caller.
//
// With `read`, it also gets what fstat told of the descriptor the text was read through, taken
// before the first byte, so that a later look can tell whether the file is still the one read.
std::optional<std::string> read_source_file(const std::filesystem::path& path,
                                            struct stat* read = nullptr,
                                            SourceFileError* error = nullptr);

// The same for a file the user named outright: a pipe or a character device (`/dev/stdin`,
// `<(...)`) is read to its end as well, waiting for its writer, under the same size cap.
// Sockets and block devices are still refused as NotRegular.
std::optional<std::string> read_named_source_file(const std::filesystem::path& path,
                                                  SourceFileError* error = nullptr);

}  // namespace tarn::syntax
