// The real npm-compatible registry (the pinned package in tests/pkg/registry) run on
// 127.0.0.1 with fresh storage.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/http.h"
#include "pkg_harness.h"

namespace tarn::pkg::testing {

// Binds port 0 on loopback so the kernel chooses a free port, reads it back with getsockname, then
// closes the socket.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port comes back in network byte order.
  return ntohs(address.sin_port);
}

// Keeps requests to the local peers away from any proxy the environment names.
inline void bypass_proxies() { ::setenv("NO_PROXY", "127.0.0.1,localhost", 1); ::setenv("no_proxy", "127.0.0.1,localhost", 1); }

// Owns one registry child process. It is created only through start, and destroying it stops the
// child.
class RegistryPeer {
 public:
  // Starts a registry with its own storage below `folder`. With `tls`, it serves HTTPS with a
  // self-signed certificate made for 127.0.0.1. Returns nothing (with a test failure) when it
  // cannot be started.
  static std::unique_ptr<RegistryPeer> start(const std::filesystem::path& folder, bool tls = false) {
    bypass_proxies();
    // TARN_SOURCE_DIR locates the pinned install that `npm ci` puts in the source tree.
    std::filesystem::path program =
        std::filesystem::path(TARN_SOURCE_DIR) / "tests/pkg/registry/node_modules/verdaccio/bin/verdaccio";
    if (!std::filesystem::exists(program)) {
      ADD_FAILURE() << "registry peer missing: run `npm ci --prefix tests/pkg/registry`";
      return nullptr;
    }
    std::filesystem::create_directories(folder);
    auto peer = std::unique_ptr<RegistryPeer>(new RegistryPeer());
    peer->folder_ = folder;
    peer->tls_ = tls;
    // The certificate must exist before launch, because the config names its key and cert files.
    if (tls && !peer->make_certificate()) return nullptr;
    // Each attempt picks a fresh port inside launch.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (peer->launch(program)) return peer;
    }
    ADD_FAILURE() << "registry peer did not start; its log:\n" << read_whole(folder / "peer.log");
    return nullptr;
  }

  ~RegistryPeer() { stop(); }

  // "http://127.0.0.1:PORT/" (or https).
  std::string url() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Registers a user (or logs an existing one in) and returns the token.
  std::string add_user(const std::string& name, const std::string& password) const {
    // Uses the CouchDB-style user route. verify_tls is off so the self-signed certificate is
    // accepted. On failure it records a test failure and returns an empty token.
    http::Request request;
    request.method = "PUT";
    request.url = url() + "-/user/org.couchdb.user:" + name;
    request.verify_tls = false;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = nlohmann::json{{"name", name}, {"password", password}}.dump();
    auto reply = http::fetch_json(request);
    if (!reply) {
      ADD_FAILURE() << "cannot add user " << name << ": " << reply.error().message;
      return {};
    }
    return (*reply)["token"].get<std::string>();
  }

  // The package document as an anonymous or authorised reader sees it.
  Expected<nlohmann::json> package_document(const std::string& name, const std::string& token = "") const {
    http::Request request;
    request.url = url() + name;
    request.verify_tls = false;
    if (!token.empty()) {
      // The token is sent only with credential_origin set to the peer's own URL, matching the
      // origin rule the client enforces.
      request.authorization = "Bearer " + token;
      request.credential_origin = url();
    }
    return http::fetch_json(request);
  }

 private:
  RegistryPeer() = default;

  bool make_certificate() {
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                          " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                          (folder_ / "key.pem").string() + "' -out '" + (folder_ / "cert.pem").string() +
                          "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      ADD_FAILURE() << "openssl could not make a certificate";
      return false;
    }
    return true;
  }

  bool launch(const std::filesystem::path& program) {
    // port_ must be set before the config is built, because the listen line comes from url().
    port_ = free_port();
    std::filesystem::path storage = folder_ / "storage";
    // Storage and htpasswd live under folder_, so each peer starts empty. No uplinks means no
    // other registry is consulted. @private packages need authentication even to read, all others
    // are public to read, and publishing or unpublishing always needs a login.
    std::string config = "storage: " + storage.string() + "\n" +
                         "auth:\n  htpasswd:\n    file: " + (folder_ / "htpasswd").string() + "\n" +
                         "uplinks: {}\n"
                         "packages:\n"
                         "  '@private/*':\n    access: $authenticated\n    publish: $authenticated\n"
                         "    unpublish: $authenticated\n"
                         "  '**':\n    access: $all\n    publish: $authenticated\n    unpublish: $authenticated\n"
                         "max_body_size: 200mb\n"
                         "web:\n  enable: false\n"
                         "log: { type: stdout, format: pretty, level: warn }\n"
                         "listen: " + url() + "\n";
    if (tls_) {
      config += "https:\n  key: " + (folder_ / "key.pem").string() + "\n  cert: " + (folder_ / "cert.pem").string() + "\n";
    }
    write_whole(folder_ / "config.yaml", config);

    std::string config_path = (folder_ / "config.yaml").string();
    std::string log_path = (folder_ / "peer.log").string();
    pid_ = ::fork();
    // The child reads stdin from /dev/null and appends output to peer.log. It restores default
    // signals before exec, and _exit(127) skips the parent's exit handlers if exec fails.
    if (pid_ == 0) {
      int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(log, 1);
      ::dup2(log, 2);
      tarn::testing::take_default_signals();
      ::execlp("node", "node", program.c_str(), "-c", config_path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Polls for up to 30 seconds. If the child has exited, the attempt fails; otherwise a 2-second
    // ping to /-/ping decides readiness, with 100 ms between tries.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      http::Request ping;
      ping.url = url() + "-/ping";
      ping.verify_tls = false;
      ping.connect_timeout = std::chrono::seconds(2);
      if (http::send(ping)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // On timeout the child is stopped before another attempt is made.
    stop();
    return false;
  }

  void stop() {
    // pid_ of -1 makes stop a no-op, so the destructor is harmless after a failed launch.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waits up to 50 × 100 ms = 5 s after SIGTERM, then sends SIGKILL and waits for the child.
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::filesystem::path folder_;
  bool tls_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarn::pkg::testing
