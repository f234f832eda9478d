/*
 * Sends service-manager notifications and reads the watchdog settings, both from the process
 * environment. Notify opens a fresh datagram socket on each call, sends the state once and closes
 * it. WatchdogInterval only parses variables and keeps no state, so the two may be called in any
 * order.
 */
#include "internal/platform/sdnotify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orvane::sdnotify {

namespace {

// Reads the variable as one whole decimal integer. Unset, empty, or followed by any non-digit text
// ("12s") gives nullopt.
std::optional<long long> envNumber(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  long long n = 0;
  const char* end = v + std::strlen(v);
  auto [p, ec] = std::from_chars(v, end, n);
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

}  // namespace

Status Notify(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return Ok();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  // "/path" or "@name" (abstract namespace: a leading NUL instead of "@").
  if ((path[0] != '/' && path[0] != '@') || len >= sizeof(addr.sun_path)) {
    return Failf("sd_notify: unusable NOTIFY_SOCKET {}", Quote(path));
  }
  std::memcpy(addr.sun_path, path, len);
  // The abstract name's leading "@" becomes the NUL byte the kernel expects. The length below
  // counts no trailing NUL, so the name is exactly len bytes.
  if (path[0] == '@') addr.sun_path[0] = '\0';
  const socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("sd_notify: socket: {}", std::strerror(errno));
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                       addrLen);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  ::close(fd);
  if (n < 0) return Failf("sd_notify: send to {}: {}", path, std::strerror(err));
  return Ok();
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  auto usec = envNumber("WATCHDOG_USEC");
  if (!usec || *usec <= 0) return std::nullopt;
  if (auto pid = envNumber("WATCHDOG_PID"); pid && *pid != static_cast<long long>(::getpid())) return std::nullopt;
  // A WATCHDOG_PID that is set but is not a number also turns the watchdog off.
  if (std::getenv("WATCHDOG_PID") != nullptr && !envNumber("WATCHDOG_PID")) return std::nullopt;
  return std::chrono::microseconds(*usec);
}

}  // namespace orvane::sdnotify
