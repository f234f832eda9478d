#pragma once
// Puts the calling thread (and every program it starts from then on) into a
// private mount namespace in which test folders are bind-mounted over fixed
// paths such as /etc/postfix and /etc/orvane; the destructor moves the thread
// back. Code under test can then run the real postmap/postconf/postfix, which
// read /etc/postfix, without the machine's own folders ever being touched.
//
//   auto ns = ThreadMounts::Enter(FixedPaths{}.Add("/etc/postfix", cfgDir));
//   ASSERT_TRUE(ns) << ns.error().Text();
//   ... gen.Generate(ctx) runs the real postmap on /etc/postfix/main.cf ...
//
// Only the calling thread changes namespace: unshare(CLONE_NEWNS) gives it a
// private copy of its filesystem context. Threads it starts share that copy,
// so they must have ended before the destructor runs (setns refuses a shared
// one). Needs CAP_SYS_ADMIN. Mount points missing on the host are created
// there as empty folders, as tests/support/mountns does.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/platform/errors.hpp"
#include "tests/support/mountns.hpp"

namespace orvane::postfixtest {

using orvane::testing::FixedPaths;

class ThreadMounts {
 public:
  static Result<std::unique_ptr<ThreadMounts>> Enter(const FixedPaths& paths) {
    int home = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (home < 0) return Failf("open own mount namespace: {}", std::strerror(errno));
    int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<ThreadMounts> t(new ThreadMounts(home, cwd));
    if (::unshare(CLONE_NEWNS) != 0) {
      return Failf("unshare mount namespace: {}", std::strerror(errno));
    }
    t->entered_ = true;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return Failf("make mounts private: {}", std::strerror(errno));
    }
    // std::map order puts a parent before the paths below it.
    for (const auto& [target, source] : paths.Binds) {
      std::error_code ec;
      if (!std::filesystem::exists(target, ec)) std::filesystem::create_directories(target, ec);
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return Failf("mount {}: {}", target, std::strerror(errno));
      }
    }
    return t;
  }

  ~ThreadMounts() {
    if (entered_ && ::setns(home_, CLONE_NEWNS) != 0) {
      // Staying in the test namespace would make later tests of this process
      // see the test folders; better to stop here.
      std::fprintf(stderr, "ThreadMounts: setns back failed: %s\n", std::strerror(errno));
      std::abort();
    }
    // setns leaves the thread in "/"; go back to where it was.
    if (cwd_ >= 0 && ::fchdir(cwd_) != 0) std::fprintf(stderr, "ThreadMounts: fchdir: %s\n", std::strerror(errno));
    ::close(home_);
    if (cwd_ >= 0) ::close(cwd_);
  }
  ThreadMounts(const ThreadMounts&) = delete;
  ThreadMounts& operator=(const ThreadMounts&) = delete;

 private:
  ThreadMounts(int home, int cwd) : home_(home), cwd_(cwd) {}
  int home_;
  int cwd_;
  bool entered_ = false;
};

}  // namespace orvane::postfixtest
