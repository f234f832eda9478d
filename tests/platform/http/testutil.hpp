#pragma once
// Helpers for the HTTP tests: a server running on an ephemeral loopback port
// and a raw socket client for bytes no well-behaved client would send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/platform/http/http.hpp"
#include "internal/platform/http/server.hpp"

namespace orvane::platform::http::testing {

using namespace std::chrono_literals;

// A server serving `engine` in a thread of its own; shut down at the end.
class RunningServer {
 public:
  RunningServer(const Engine& engine, ServerOptions o = {}) {
    if (o.Addr.empty()) o.Addr = "127.0.0.1:0";
    if (o.Workers == ServerOptions{}.Workers) o.Workers = 4;
    srv_ = std::make_unique<Server>(engine, std::move(o));
    auto st = srv_->Listen();
    if (!st) {
      listenError_ = st.error().Text();
      return;
    }
    thread_ = std::thread([this] { serveResult_ = srv_->Serve(); });
  }
  ~RunningServer() { Stop(); }

  Status Shutdown(const Context& ctx) { return srv_->Shutdown(ctx); }
  // Shuts down with a generous grace and waits for Serve to return.
  void Stop() {
    if (!thread_.joinable()) return;
    (void)srv_->Shutdown(Context::WithTimeout(Context::Background(), 10s));
    thread_.join();
  }
  void Join() { thread_.join(); }

  const std::string& ListenError() const { return listenError_; }
  std::string Addr() const { return srv_->Addr(); }
  int Port() const { return std::stoi(Addr().substr(Addr().rfind(':') + 1)); }
  std::string URL(std::string_view path) const { return "http://" + Addr() + std::string(path); }
  const Status& ServeResult() const { return serveResult_; }

 private:
  std::unique_ptr<Server> srv_;
  std::thread thread_;
  std::string listenError_;
  Status serveResult_;
};

// A plain TCP connection to 127.0.0.1:port. Reads give up after a safety
// limit so a broken server fails the test instead of hanging it. rcvbuf > 0
// fixes the receive buffer (no autotuning), for clients that never read.
class RawConn {
 public:
  explicit RawConn(int port, std::chrono::seconds readLimit = std::chrono::seconds(10), int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(readLimit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything until the server closes. `*closed` tells whether the server
  // closed (true) or the safety limit hit (false).
  std::string ReadAll(bool* closed = nullptr) {
    std::string out;
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (closed) *closed = n == 0 || (n < 0 && errno == ECONNRESET);
      return out;
    }
  }
  // One response with a Content-Length body (or none).
  std::string ReadResponse() {
    for (;;) {
      auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t len = 0;
        auto headers = pending_.substr(0, end);
        std::string lower;
        for (char c : headers) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos)
          len = std::stoul(headers.substr(p + 17));
        size_t total = end + 4 + len;
        if (pending_.size() >= total) {
          std::string resp = pending_.substr(0, total);
          pending_.erase(0, total);
          return resp;
        }
      }
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        std::string rest = std::move(pending_);
        pending_.clear();
        return rest;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // Without waiting: has the server closed (or reset) the connection? Bytes
  // waiting to be read do not count as closed.
  bool PeerClosed() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// Status code of a raw response ("HTTP/1.1 413 ..." -> 413), 0 when absent.
inline int StatusOf(const std::string& resp) {
  if (resp.size() < 12 || resp.rfind("HTTP/1.", 0) != 0) return 0;
  return std::atoi(resp.c_str() + 9);
}

inline std::string BodyOf(const std::string& resp) {
  auto p = resp.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : resp.substr(p + 4);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace orvane::platform::http::testing
