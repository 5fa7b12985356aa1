// A small HTTP/1.1 server on 127.0.0.1 that records every request and answers from a
// handler, for tests where exact request lines, headers and bodies matter.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::pkg::testing {

// One request as parsed by RecordingServer, which keeps it for the test to inspect.
struct RecordedRequest {
  std::string method;
  std::string target;                         // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // Names must be given in lower case, e.g. has_header("content-type"), because that is how they
  // are stored.
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
  // A missing header gives an empty string, the same as a header sent with no value.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// What a handler returns. The constructor takes the first four fields in order, so tests can write
// Reply{201, "{}"}.
struct Reply {
  Reply(int status_code = 200, std::string body_text = "",
        std::vector<std::pair<std::string, std::string>> header_list = {}, bool stall_reply = false)
      : status(status_code), body(std::move(body_text)), headers(std::move(header_list)), stall(stall_reply) {}

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool stall = false;  // send nothing and keep the connection open until the server stops
  // Send the body one byte at a time, each after this pause (zero: all at once).
  std::chrono::milliseconds trickle{0};
  // Send the headers without a length, then the body over and over until the client hangs up.
  bool endless = false;
};

// Accepts one connection at a time on a background thread. It records each request and answers
// with what the handler returns, then closes the connection.
class RecordingServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Binding port 0 lets the kernel pick a free loopback port, which getsockname reads back. The
  // thread starts last, once the socket is listening.
  explicit RecordingServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  // Setting stopping_ ends the poll, stall, trickle and endless loops, so join returns once the
  // current wait or send finishes.
  ~RecordingServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Returns a copy taken under the lock, so the test can read while the server thread is still
  // appending.
  std::vector<RecordedRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Polls in 50 ms slices so a stop is noticed. It returns false only once stopping_ is set; poll
  // errors and timeouts just poll again.
  bool wait_readable(int fd) {
    while (!stopping_) {
      pollfd entry{fd, POLLIN, 0};
      int ready = ::poll(&entry, 1, 50);
      if (ready > 0) return true;
    }
    return false;
  }

  // Connections are handled one after another, so a stalled or endless reply blocks later clients
  // until the server stops.
  void serve() {
    while (wait_readable(listener_)) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handle(client);
      ::close(client);
    }
  }

  // Reads until the blank line that ends the headers, parses the request line and headers, then
  // reads as many body bytes as Content-Length gives. A read error, a closed connection or a stop
  // abandons the request unrecorded.
  void handle(int client) {
    std::string data;
    char buffer[65536];
    std::size_t header_end = std::string::npos;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_readable(client)) return;
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    RecordedRequest request;
    std::string head = data.substr(0, header_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto space = first.find(' ');
    request.method = first.substr(0, space);
    // The target is the text between the first and the last space, e.g. "PUT /-/user/x HTTP/1.1"
    // gives "/-/user/x".
    request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
    // Header lines start after the request line's CRLF. A head that is only a request line has no
    // headers.
    std::size_t position = line_end == std::string::npos ? head.size() : line_end + 2;
    while (position < head.size()) {
      std::size_t end = head.find("\r\n", position);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(position, end - position);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        // Only leading spaces are stripped from the value. A repeated header keeps its last value.
        value.erase(0, value.find_first_not_of(' '));
        request.headers[name] = value;
      }
      position = end + 2;
    }
    // Without Content-Length the length is 0, so the body is just whatever bytes arrived together
    // with the headers.
    std::size_t length = request.has_header("content-length") ? std::stoul(request.header("content-length")) : 0;
    // Bytes read past the blank line already belong to the body.
    request.body = data.substr(header_end + 4);
    while (request.body.size() < length) {
      if (!wait_readable(client)) return;
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) return;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the handler runs, so requests() also shows requests whose reply stalls.
      requests_.push_back(request);
    }
    Reply reply = handler_(request);
    if (reply.stall) {
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    // The reason phrase is always "X"; clients go by the status number.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    // An endless reply has no length, so the client can only read until it hangs up.
    if (!reply.endless) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    // Always closing matches serve closing each connection after one request.
    out += "Connection: close\r\n\r\n";
    if (!send_all(client, out)) return;
    if (reply.endless) {
      // An empty body ends the endless mode at once, since there is nothing to repeat.
      while (!stopping_ && !reply.body.empty() && send_all(client, reply.body)) {
      }
    } else if (reply.trickle.count() > 0) {
      for (char byte : reply.body) {
        std::this_thread::sleep_for(reply.trickle);
        if (stopping_ || !send_all(client, std::string(1, byte))) return;
      }
    } else {
      send_all(client, reply.body);
    }
  }

  // False once the client has gone.
  static bool send_all(int client, const std::string& out) {
    for (std::size_t sent = 0; sent < out.size();) {
      ssize_t n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  // Written by the destructor's thread and read by the server thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Guards requests_ only.
  std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace tarn::pkg::testing
