#pragma once
// A stand-in for the service manager's notification socket: a datagram
// socket in the abstract namespace (no file, nothing to clean up) that
// collects what a program sends with sd_notify.
//
//   NotifySocket ns;
//   spec.Env.push_back({"NOTIFY_SOCKET", ns.Name()});
//   auto got = ns.Next(10s);   // "READY=1"
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace orvane::testing {

class NotifySocket {
 public:
  NotifySocket() {
    name_ = "@orvane-notify-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("notify socket: socket failed");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    addr.sun_path[0] = '\0';
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) throw std::runtime_error("notify socket: bind failed");
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The value for NOTIFY_SOCKET.
  const std::string& Name() const { return name_; }

  // The next datagram, or nothing when none came within the wait.
  std::optional<std::string> Next(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace orvane::testing
