/*
 * Cuts Content-Length frames out of a byte stream and builds them for output. FrameDecoder keeps
 * one buffer with a consumed offset, `start_`: feed appends bytes, and next scans header lines
 * from `start_` up to the empty line, then waits until the announced number of body bytes follows.
 * `in_body_` and `body_length_` keep a finished header across NeedMore returns, so only the body
 * is waited for. FrameReader calls next and reads more from its descriptor until it gets a
 * message, a bad header or the end of input.
 */
#include "server/protocol/transport.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "support/text.h"

namespace tarn::server {
namespace {

// Header names and values are padded with blanks only: spaces and tabs.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The length a Content-Length value announces, or nothing when it is not a plain decimal
// number within the limit.
std::optional<size_t> parse_length(std::string_view value) {
  // More than 19 characters cannot be a length within the limit, so they are refused before
  // parsing. from_chars takes plain decimal digits only, with no sign and no blanks.
  if (value.empty() || value.size() > 19) return std::nullopt;
  size_t length = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  // The whole value must be digits: "12 34" parses as 12 and stops early, so it is refused here.
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  if (length > kMaxBodyBytes) return std::nullopt;
  return length;
}

// Printable form of a header text for an error message (control bytes shown as "?").
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 64)) {
    unsigned char byte = static_cast<unsigned char>(c);
    out += (byte < 0x20 || byte >= 0x7F) ? '?' : c;
  }
  if (text.size() > 64) out += "...";
  return out;
}

}  // namespace

void FrameDecoder::feed(std::string_view bytes) {
  // Drop consumed bytes once they make up most of the buffer, so that a long session does not
  // keep every message it ever read.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

FrameStatus FrameDecoder::next(std::string& body, std::string& error) {
  if (!in_body_) {
    std::optional<size_t> length;
    size_t line_start = start_;
    while (true) {
      size_t newline = buffer_.find('\n', line_start);
      if (newline == std::string::npos) {
        // There is no newline yet, so the header is unfinished. If the unconsumed bytes already
        // pass the limit, no complete header can follow.
        if (buffer_.size() - start_ > kMaxHeaderBytes) {
          error = "message header too long";
          return FrameStatus::BadHeader;
        }
        return FrameStatus::NeedMore;
      }
      // The length is measured from `start_`, not from the line, so the whole header section is
      // bounded and not just one line.
      if (newline - start_ > kMaxHeaderBytes) {
        error = "message header too long";
        return FrameStatus::BadHeader;
      }
      std::string_view line(buffer_.data() + line_start, newline - line_start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line_start = newline + 1;
      // An empty line ends the header, and `line_start` now points at the first body byte.
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        error = "malformed message header: " + printable(line);
        return FrameStatus::BadHeader;
      }
      // Header names are compared case-insensitively after trimming, and any header other than
      // Content-Length is skipped.
      if (lower_ascii(trim_blanks(line.substr(0, colon))) != "content-length") continue;
      std::string_view value = trim_blanks(line.substr(colon + 1));
      std::optional<size_t> parsed = parse_length(value);
      // A repeated Content-Length must agree with the first: 5 then 5 is accepted, but 5 then 6 is
      // refused.
      if (!parsed || (length && *length != *parsed)) {
        error = "invalid Content-Length: " + printable(value);
        return FrameStatus::BadHeader;
      }
      length = parsed;
    }
    if (!length) {
      error = "message header without Content-Length";
      return FrameStatus::BadHeader;
    }
    // The header is only marked consumed here. On an earlier NeedMore, `start_` stays where it
    // was, so the header is scanned again from the start once more bytes arrive.
    start_ = line_start;
    body_length_ = *length;
    in_body_ = true;
  }
  // Example: for Content-Length 10 with 4 body bytes buffered, this returns NeedMore and keeps the
  // header's result.
  if (buffer_.size() - start_ < body_length_) return FrameStatus::NeedMore;
  body.assign(buffer_, start_, body_length_);
  start_ += body_length_;
  in_body_ = false;
  // Once every byte is consumed, the buffer is emptied outright instead of waiting for feed to
  // compact it.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return FrameStatus::Message;
}

std::string frame_message(std::string_view body) {
  // The length counts bytes, not characters. For "abc" the frame is "Content-Length:
  // 3\r\n\r\nabc".
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  frame.append(body);
  return frame;
}

FrameReader::Status FrameReader::next(std::string& body, std::string& error) {
  char chunk[64 * 1024];
  while (true) {
    switch (decoder_.next(body, error)) {
      case FrameStatus::Message:
        return Status::Message;
      case FrameStatus::BadHeader:
        return Status::BadHeader;
      case FrameStatus::NeedMore:
        break;
    }
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 (end of file) and a read error both end the input, even partway through a
    // frame.
    if (n <= 0) return Status::EndOfInput;
    decoder_.feed(std::string_view(chunk, static_cast<size_t>(n)));
  }
}

}  // namespace tarn::server
