/*
 * Checks the base-protocol framing alone: a FrameDecoder is given bytes in arbitrary pieces
 * through feed and hands out complete bodies through next, frame_message builds frames, and a
 * FrameReader pulls frames from a file descriptor. decode drives a decoder the way a reader would,
 * draining every complete message after each piece and stopping at the first BadHeader. Each case
 * compares the bodies, the status of the last next call and the error text.
 */
#include "server/protocol/transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/fs.h"

namespace tarn::server {
namespace {

// last stays NeedMore when nothing is fed; error is expected to stay empty unless a header is
// refused.
struct Decoded {
  std::vector<std::string> bodies;
  FrameStatus last = FrameStatus::NeedMore;
  std::string error;
};

// Feeds the pieces one after another, draining every complete message after each.
Decoded decode(const std::vector<std::string>& pieces) {
  FrameDecoder decoder;
  Decoded out;
  for (const std::string& piece : pieces) {
    decoder.feed(piece);
    std::string body;
    // next keeps returning Message while complete frames are buffered, so a single piece can yield
    // several bodies; the loop ends on the first other status.
    while ((out.last = decoder.next(body, out.error)) == FrameStatus::Message) {
      out.bodies.push_back(body);
    }
    // A bad header ends decoding: later pieces are never fed, as in "good frame, then garbage",
    // where "x" is kept and the trailing garbage is the last word.
    if (out.last == FrameStatus::BadHeader) break;
  }
  return out;
}

// One-character pieces put a split at every possible point, inside the header name, the CR LF
// pairs and the body.
std::vector<std::string> bytes_of(const std::string& text) {
  std::vector<std::string> pieces;
  for (char c : text) pieces.emplace_back(1, c);
  return pieces;
}

struct FramingCase {
  const char* name;
  std::vector<std::string> pieces;
  std::vector<std::string> bodies;
  FrameStatus last;
  std::string error;
};

TEST(Transport, CutsStreamsIntoMessages) {
  // The first body "{}" is 2 bytes and the second "[1,2,3]" is 7, so both frames are complete and
  // the last status is NeedMore.
  const std::string two = "Content-Length: 2\r\n\r\n{}Content-Length: 7\r\n\r\n[1,2,3]";
  // The multi-byte body is a quote, é (2 bytes), € (3), an emoji (4) and a quote, 11 bytes in all.
  // "content-length:  3 " shows that names match in any case and spaces around the value are
  // dropped. Two lengths that differ are refused with the second one. A length of 2^32 is already
  // refused, as is a header of kMaxHeaderBytes + 1 bytes that never reaches a blank line.
  const FramingCase cases[] = {
      {"two frames in one write", {two}, {"{}", "[1,2,3]"}, FrameStatus::NeedMore, ""},
      {"header split across writes", {"Content-Le", "ngth: 2\r", "\n\r\n{", "}"}, {"{}"},
       FrameStatus::NeedMore, ""},
      {"one byte at a time", bytes_of(two), {"{}", "[1,2,3]"}, FrameStatus::NeedMore, ""},
      {"multi-byte body counted in bytes",
       {"Content-Length: 11\r\n\r\n\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"Content-Length: 1\r\n\r\n1"},
       {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "1"}, FrameStatus::NeedMore, ""},
      {"other headers ignored, names in any case",
       {"Content-Type: application/vscode-jsonrpc; charset=utf-8\r\ncontent-length:  3 \r\n\r\nabc"},
       {"abc"}, FrameStatus::NeedMore, ""},
      {"bare line feeds", {"Content-Length: 1\n\nx"}, {"x"}, FrameStatus::NeedMore, ""},
      {"empty body", {"Content-Length: 0\r\n\r\n"}, {""}, FrameStatus::NeedMore, ""},
      {"body not yet complete", {"Content-Length: 5\r\n\r\nabc"}, {}, FrameStatus::NeedMore, ""},
      {"missing Content-Length", {"Content-Type: x\r\n\r\n{}"}, {}, FrameStatus::BadHeader,
       "message header without Content-Length"},
      {"negative length", {"Content-Length: -1\r\n\r\n"}, {}, FrameStatus::BadHeader,
       "invalid Content-Length: -1"},
      {"not a number", {"Content-Length: ten\r\n\r\n"}, {}, FrameStatus::BadHeader,
       "invalid Content-Length: ten"},
      {"absurd length", {"Content-Length: 99999999999999999999999\r\n\r\n"}, {},
       FrameStatus::BadHeader, "invalid Content-Length: 99999999999999999999999"},
      {"above the limit", {"Content-Length: 4294967296\r\n\r\n"}, {}, FrameStatus::BadHeader,
       "invalid Content-Length: 4294967296"},
      {"two different lengths", {"Content-Length: 1\r\nContent-Length: 2\r\n\r\nab"}, {},
       FrameStatus::BadHeader, "invalid Content-Length: 2"},
      {"line without a colon", {"hello world\r\n\r\n"}, {}, FrameStatus::BadHeader,
       "malformed message header: hello world"},
      {"good frame, then garbage", {"Content-Length: 1\r\n\r\nxgarbage\r\n"}, {"x"},
       FrameStatus::BadHeader, "malformed message header: garbage"},
      {"endless header", {std::string(kMaxHeaderBytes + 1, 'a')}, {}, FrameStatus::BadHeader,
       "message header too long"},
  };
  // Every case gets a decoder of its own, so no bytes carry over.
  for (const FramingCase& c : cases) {
    Decoded decoded = decode(c.pieces);
    EXPECT_EQ(decoded.bodies, c.bodies) << c.name;
    EXPECT_EQ(decoded.last, c.last) << c.name;
    EXPECT_EQ(decoded.error, c.error) << c.name;
  }
}

TEST(Transport, FramesWhatItWrites) {
  // é is two bytes in UTF-8, so {"a":"é"} counts 10 bytes though it shows 9 characters.
  EXPECT_EQ(frame_message("{\"a\":\"\xC3\xA9\"}"), "Content-Length: 10\r\n\r\n{\"a\":\"\xC3\xA9\"}");
  // Bodies round-trip through frame_message and the decoder, the empty body included.
  Decoded decoded = decode({frame_message("x"), frame_message(""), frame_message("yz")});
  EXPECT_EQ(decoded.bodies, (std::vector<std::string>{"x", "", "yz"}));
}

// The writer thread pauses between pieces, so the reader has to block and join a header split over
// several reads. The 200000-byte body is larger than a pipe buffer usually holds, which is why it
// is written from a thread of its own while the test thread reads.
TEST(Transport, ReaderWaitsForPiecesWrittenSeparately) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string large(200000, 'a');
  std::thread writer([&] {
    for (std::string_view piece :
         {std::string_view("Content-"), std::string_view("Length: 2\r\n"),
          std::string_view("\r\n{"), std::string_view("}")}) {
      fs::write_all(fds[1], piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fs::write_all(fds[1], frame_message(large));
    // This frame claims 9 bytes but only 5 follow before the close, so the reader reports
    // EndOfInput instead of a message or an error.
    fs::write_all(fds[1], "Content-Length: 9\r\n\r\nshort");
    ::close(fds[1]);
  });
  FrameReader reader(fds[0]);
  std::string body;
  std::string error;
  EXPECT_EQ(reader.next(body, error), FrameReader::Status::Message);
  EXPECT_EQ(body, "{}");
  EXPECT_EQ(reader.next(body, error), FrameReader::Status::Message);
  EXPECT_EQ(body, large);
  // The stream ends inside a frame.
  EXPECT_EQ(reader.next(body, error), FrameReader::Status::EndOfInput);
  // EndOfInput means the only write end is closed, so the writer has finished and the join returns
  // at once.
  writer.join();
  ::close(fds[0]);
}

}  // namespace
}  // namespace tarn::server
