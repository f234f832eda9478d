// The start-up steps the service programs share: settings from the
// environment and the stop signals taken by one waiting thread.
#include <gtest/gtest.h>

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/platform/progargs.hpp"

namespace orvane {
namespace {

TEST(EnvOr, UnsetAndEmptyGiveTheFallback) {
  constexpr const char* kName = "ORVANE_PROGARGS_TEST";
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  };
  const Case cases[] = {{nullptr, "fallback"}, {"", "fallback"}, {"127.0.0.1:9", "127.0.0.1:9"}, {" ", " "}};
  for (const auto& c : cases) {
    if (c.value) ::setenv(kName, c.value, 1);
    else ::unsetenv(kName);
    EXPECT_EQ(EnvOr(kName, "fallback"), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(kName);
}

// In a thread of its own, so the test program's other threads keep their
// mask: SIGINT and SIGTERM are blocked there and wait for sigwait, other
// signals are not, and SIGPIPE is ignored.
TEST(BlockStopSignals, StopSignalsWaitForSigwait) {
  std::thread t([] {
    const sigset_t sigs = BlockStopSignals();
    sigset_t blocked;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
    EXPECT_EQ(sigismember(&blocked, SIGINT), 1);
    EXPECT_EQ(sigismember(&blocked, SIGTERM), 1);
    EXPECT_EQ(sigismember(&blocked, SIGHUP), 0);
    EXPECT_EQ(sigismember(&sigs, SIGTERM), 1);
    EXPECT_EQ(sigismember(&sigs, SIGPIPE), 0);

    struct sigaction pipe{};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe), 0);
    EXPECT_EQ(pipe.sa_handler, SIG_IGN);

    // A SIGTERM to this thread stays pending until it is taken.
    ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
    int sig = 0;
    ASSERT_EQ(sigwait(&sigs, &sig), 0);
    EXPECT_EQ(sig, SIGTERM);
  });
  t.join();
}

}  // namespace
}  // namespace orvane
