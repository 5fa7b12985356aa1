// Content-Length framing of protocol messages over byte streams.
//
// A frame is a header section of "Name: value" lines, each ended by "\r\n" (a bare "\n" is
// accepted too), an empty line, and then exactly Content-Length bytes of body. Only
// Content-Length is read; other headers (Content-Type) are ignored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn::server {

// Bodies larger than this are refused as a broken stream rather than buffered.
inline constexpr size_t kMaxBodyBytes = size_t{1} << 30;
// A header section longer than this is refused.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;

enum class FrameStatus {
  Message,     // `body` holds the next message
  NeedMore,    // the bytes fed so far end inside a frame (or at a frame boundary)
  BadHeader,   // the stream cannot be framed any more; `error` says why
};

// Cuts a byte stream, fed in pieces of any size, into message bodies.
class FrameDecoder {
 public:
  void feed(std::string_view bytes);
  FrameStatus next(std::string& body, std::string& error);
  // Bytes fed but not yet returned in a message.
  size_t pending() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  size_t start_ = 0;             // first byte not yet consumed
  size_t body_length_ = 0;       // of the frame whose header has been read
  bool in_body_ = false;
};

// The frame of one message body.
std::string frame_message(std::string_view body);

// Reads frames from a file descriptor.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  enum class Status { Message, EndOfInput, BadHeader };
  // The next body; on BadHeader `error` says why. EndOfInput also covers a read error and a
  // stream that ends inside a frame.
  Status next(std::string& body, std::string& error);

 private:
  int fd_;
  FrameDecoder decoder_;
};

}  // namespace tarn::server
