#pragma once
// A scripted IMAP peer on a loopback port, for replies a real server will
// not give. Each connection gets Greeting; then, unless the script says
// otherwise, the first line the client sends is recorded and answered with
// Reply; the lines that follow (the LOGOUT) are recorded until the client
// closes or goes quiet for a second. Received() lists every line read
// (CR LF included), in order, over all connections.
//
//   testing::ScriptedIMAP imap({.Greeting = "* OK ready\r\n", .Reply = "A001 NO nope\r\n"});
//   ... Authenticate against 127.0.0.1:imap.Port() ...
//   EXPECT_EQ(imap.Received().at(0), "A001 LOGIN \"u\" \"p\"\r\n");
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

class ScriptedIMAP {
 public:
  struct Script {
    std::string Greeting = "* OK scripted ready\r\n";
    std::string Reply = "A001 OK LOGIN completed\r\n";
    bool AnswerLogin = true;  // false: read the LOGIN line, close without an answer
    bool IPv6 = false;        // listen on [::1] instead of 127.0.0.1
  };

  explicit ScriptedIMAP(Script s) : script_(std::move(s)) {
    sockaddr_storage ss{};
    socklen_t len;
    if (script_.IPv6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a4;
    }
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      throw std::runtime_error("scripted IMAP server: cannot listen");
    }
    port_ = ntohs(script_.IPv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedIMAP() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  ScriptedIMAP(const ScriptedIMAP&) = delete;
  ScriptedIMAP& operator=(const ScriptedIMAP&) = delete;

  int Port() const { return port_; }
  int Connections() const { return connections_; }
  // Waits until the current connection is finished, then lists the lines.
  std::vector<std::string> Received() {
    for (int i = 0; i < 500 && busy_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lk(mu_);
    return received_;
  }

 private:
  // One line, or "" when the client closed or stayed quiet for quietMs.
  static std::string readLine(int c, int quietMs) {
    std::string line;
    char ch;
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, quietMs) <= 0) return line;
      if (::recv(c, &ch, 1, 0) != 1) return line;
      line.push_back(ch);
      if (ch == '\n') return line;
    }
  }
  static void sendAll(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client gave up; that is its right
      off += static_cast<size_t>(n);
    }
  }
  void record(std::string line) {
    std::lock_guard lk(mu_);
    received_.push_back(std::move(line));
  }
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      busy_ = true;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        busy_ = false;
        continue;
      }
      ++connections_;
      sendAll(c, script_.Greeting);
      if (script_.AnswerLogin) {
        std::string login = readLine(c, 10000);
        if (!login.empty()) {
          record(login);
          sendAll(c, script_.Reply);
          for (std::string more; !(more = readLine(c, 1000)).empty();) record(more);
        }
      } else if (!script_.Greeting.empty()) {
        // Take the LOGIN line unanswered before closing: closing with unread
        // input makes the kernel send a reset, and whether the client then
        // reads EOF or "connection reset" would depend on timing.
        readLine(c, 2000);
      }
      ::close(c);
      busy_ = false;
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, busy_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace orvane::testing
