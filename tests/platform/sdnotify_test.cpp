/*
 * Checks the service-manager notifications. Notify sends a datagram to the socket named in
 * NOTIFY_SOCKET, either an abstract name or a file path. It succeeds without sending when the
 * variable is unset and fails for a relative or missing path. WatchdogInterval reads WATCHDOG_USEC
 * and WATCHDOG_PID. ScopedEnv sets a variable for one scope and restores it, so no case sees
 * another's environment.
 */
#include "internal/platform/sdnotify.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/notify_socket.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::sdnotify {
namespace {

using namespace std::chrono_literals;

// Sets or clears an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a std::string first, since setenv may change the memory getenv
    // pointed to.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SdNotify, WithoutNotifySocketNothingIsSent) {
  ScopedEnv e("NOTIFY_SOCKET", std::nullopt);
  EXPECT_TRUE(Notify("READY=1"));
}

TEST(SdNotify, SendsToAbstractAndPathSockets) {
  testing::NotifySocket abstract;
  {
    ScopedEnv e("NOTIFY_SOCKET", abstract.Name());
    ASSERT_TRUE(Notify("READY=1"));
  }
  EXPECT_EQ(abstract.Next(5s), "READY=1");

  testing::TempDir dir("orvane-notify");
  const std::string path = dir.Path() + "/notify";
  // A datagram socket bound at a file path receives what Notify sends there.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most sun_path size minus one bytes are copied, so the zeroed struct keeps a terminating
  // NUL.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  {
    ScopedEnv e("NOTIFY_SOCKET", path);
    ASSERT_TRUE(Notify("STOPPING=1"));
  }
  char buf[64];
  // MSG_DONTWAIT makes a missing message show up as an empty string instead of a hang.
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ::close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "STOPPING=1");
}

TEST(SdNotify, UnusableSocketsAreErrors) {
  for (const char* v : {"relative/path", "/nonexistent/orvane/notify"}) {
    ScopedEnv e("NOTIFY_SOCKET", v);
    EXPECT_FALSE(Notify("READY=1")) << v;
  }
}

// Only a positive whole number of microseconds counts, and a WATCHDOG_PID that is set must be this
// process's pid.
TEST(SdNotify, WatchdogInterval) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> usec, pid;
    std::optional<std::chrono::microseconds> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"30000000", std::nullopt, std::chrono::microseconds(30000000)},
      {"30000000", self, std::chrono::microseconds(30000000)},
      {"30000000", "1", std::nullopt},  // meant for another process
      {"30000000", "x", std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"12s", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv u("WATCHDOG_USEC", c.usec);
    ScopedEnv p("WATCHDOG_PID", c.pid);
    EXPECT_EQ(WatchdogInterval(), c.want) << c.usec.value_or("(unset)") << " / " << c.pid.value_or("(unset)");
  }
}

}  // namespace
}  // namespace orvane::sdnotify
