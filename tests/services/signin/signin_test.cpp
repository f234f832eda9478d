/*
 * Tests the sign-in Throttle, the Slots counter and HostOf. The Throttle counts failed attempts
 * per address and per account and reports how long a caller must wait. Slots limits how many
 * holders exist at once, and HostOf takes the host out of a peer address. The Throttle reads time
 * only through the function it is given, so each test drives a clock by hand. RetryAfter is asked
 * before each step's outcome is recorded, so each expected wait reflects only earlier steps.
 */
#include "internal/services/signin/signin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::signin {
namespace {

using namespace std::chrono_literals;

// A throttle on a clock the test moves by hand.
struct Fixture {
  Clock::time_point now = Clock::time_point{} + 1000h;
  // The lambda captures this, so moving f.now moves the throttle's clock. A copied Fixture would
  // leave its throttle reading the original's clock.
  Throttle t{Policy{}, [this] { return now; }};
};

// One step of a sign-in history: advance the clock, then an attempt by
// (address, account) that fails, succeeds, or only asks; the wait the
// throttle reports before the step's outcome is recorded.
struct Step {
  std::chrono::seconds advance;
  std::string address, account;
  // Ask records nothing; it only checks the reported wait.
  enum { Fail, Succeed, Ask } what;
  std::chrono::seconds wantRetryAfter;
};

TEST(SigninThrottle, Histories) {
  const std::string a = "192.0.2.1", b = "192.0.2.2";
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Read from these histories: five failures inside the window lock for 60 s, and each failure
  // after a lock-out ends doubles the wait up to 900 s. Failures 240 s apart never reach five. A
  // success clears only the account's count, and when both the address and the account are locked,
  // the longer wait wins.
  const std::vector<Case> cases = {
      {"four failures leave the door open, the fifth locks for a minute",
       {{0s, a, "u", Step::Fail, 0s}, {1s, a, "u", Step::Fail, 0s}, {1s, a, "u", Step::Fail, 0s},
        {1s, a, "u", Step::Fail, 0s}, {1s, a, "u", Step::Fail, 0s}, {0s, a, "u", Step::Ask, 60s},
        {30s, a, "u", Step::Ask, 30s}, {30s, a, "u", Step::Ask, 0s}}},
      {"each failure after a lock-out doubles it, up to 15 minutes",
       {{0s, a, "u", Step::Fail, 0s}, {0s, a, "u", Step::Fail, 0s}, {0s, a, "u", Step::Fail, 0s},
        {0s, a, "u", Step::Fail, 0s}, {0s, a, "u", Step::Fail, 0s}, {0s, a, "u", Step::Ask, 60s},
        {60s, a, "u", Step::Fail, 0s}, {0s, a, "u", Step::Ask, 120s},
        {120s, a, "u", Step::Fail, 0s}, {0s, a, "u", Step::Ask, 240s},
        {240s, a, "u", Step::Fail, 0s}, {0s, a, "u", Step::Ask, 480s},
        {480s, a, "u", Step::Fail, 0s}, {0s, a, "u", Step::Ask, 900s},
        {900s, a, "u", Step::Fail, 0s}, {0s, a, "u", Step::Ask, 900s}}},
      {"failures spread over more than 15 minutes do not add up",
       {{0s, a, "u", Step::Fail, 0s}, {240s, a, "u", Step::Fail, 0s}, {240s, a, "u", Step::Fail, 0s},
        {240s, a, "u", Step::Fail, 0s}, {240s, a, "u", Step::Fail, 0s}, {0s, a, "u", Step::Ask, 0s}}},
      {"a success resets the account but not the address",
       {{0s, a, "u", Step::Fail, 0s}, {0s, a, "u", Step::Fail, 0s}, {0s, a, "u", Step::Fail, 0s},
        {0s, a, "u", Step::Fail, 0s}, {0s, b, "u", Step::Succeed, 0s}, {0s, b, "u", Step::Fail, 0s},
        {0s, b, "u", Step::Ask, 0s},
        // a has five failures on its own count now
        {0s, a, "v", Step::Fail, 0s}, {0s, a, "w", Step::Ask, 60s}, {0s, b, "w", Step::Ask, 0s}}},
      {"one address guessing many accounts is locked out of all",
       {{0s, a, "u1", Step::Fail, 0s}, {0s, a, "u2", Step::Fail, 0s}, {0s, a, "u3", Step::Fail, 0s},
        {0s, a, "u4", Step::Fail, 0s}, {0s, a, "u5", Step::Fail, 0s}, {0s, a, "u6", Step::Ask, 60s},
        {0s, b, "u6", Step::Ask, 0s}}},
      {"many addresses guessing one account lock the account for all",
       {{0s, "10.0.0.1", "u", Step::Fail, 0s}, {0s, "10.0.0.2", "u", Step::Fail, 0s},
        {0s, "10.0.0.3", "u", Step::Fail, 0s}, {0s, "10.0.0.4", "u", Step::Fail, 0s},
        {0s, "10.0.0.5", "u", Step::Fail, 0s}, {0s, "10.0.0.6", "u", Step::Ask, 60s},
        {0s, "10.0.0.6", "v", Step::Ask, 0s}}},
      {"the longer of the two lock-outs is reported",
       {{0s, a, "u", Step::Fail, 0s}, {0s, a, "u", Step::Fail, 0s}, {0s, a, "u", Step::Fail, 0s},
        {0s, a, "u", Step::Fail, 0s}, {0s, a, "u", Step::Fail, 0s}, {60s, a, "u", Step::Fail, 0s},
        {0s, b, "v", Step::Fail, 0s}, {0s, b, "v", Step::Fail, 0s}, {0s, b, "v", Step::Fail, 0s},
        {0s, b, "v", Step::Fail, 0s}, {0s, b, "v", Step::Fail, 0s}, {0s, a, "v", Step::Ask, 120s},
        {0s, b, "u", Step::Ask, 120s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    int i = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(i++));
      f.now += s.advance;
      EXPECT_EQ(f.t.RetryAfter(s.address, s.account), s.wantRetryAfter);
      if (s.what == Step::Fail) f.t.Failed(s.address, s.account);
      if (s.what == Step::Succeed) f.t.Succeeded(s.account);
    }
  }
}

TEST(SigninThrottle, PartSecondsRoundUp) {
  Fixture f;
  // Five failures lock for 60 s. After 59.5 s, 0.5 s remains, and it is reported as 1 s rather
  // than 0, which would read as unlocked.
  for (int i = 0; i < 5; ++i) f.t.Failed("a", "u");
  f.now += 59500ms;
  EXPECT_EQ(f.t.RetryAfter("a", "u"), 1s);
}

// Many addresses or accounts cannot grow the tables past their bound; the
// least recently failed entries go first.
TEST(SigninThrottle, TablesAreBounded) {
  Clock::time_point now = Clock::time_point{} + 1000h;
  // MaxEntries bounds the address table and the account table separately, here at 100 each.
  Throttle t(Policy{.MaxEntries = 100}, [&] { return now; });
  for (int i = 0; i < 5; ++i) t.Failed("keep", "keep");
  for (int i = 0; i < 99; ++i) t.Failed("10.0.0." + std::to_string(i), "user" + std::to_string(i));
  // keep failed first, so it is the oldest of the 100 entries in each table. Nothing is evicted
  // while a table is exactly at its bound.
  EXPECT_EQ(t.RetryAfter("keep", "x"), 60s);  // still the 100th entry
  // Ten thousand more distinct pairs push past the bound; the least recently failed entries go
  // first, keep among them.
  for (int i = 0; i < 10000; ++i) t.Failed("10.1.0." + std::to_string(i), "other" + std::to_string(i));
  EXPECT_EQ(t.Addresses(), 100u);
  EXPECT_EQ(t.Accounts(), 100u);
  // keep's failures left with its entries, so the pair is no longer locked.
  EXPECT_EQ(t.RetryAfter("keep", "keep"), 0s);  // evicted
}

TEST(SigninSlots, CountsHoldersAndReleases) {
  // At most two holders at once.
  Slots s(2);
  {
    auto one = s.TryAcquire();
    auto two = s.TryAcquire();
    ASSERT_TRUE(one && two);
    EXPECT_FALSE(s.TryAcquire());
    EXPECT_EQ(s.InUse(), 2);
    // The slot moves with the holder; moved is released when this scope ends.
    auto moved = std::move(*one);
    one.reset();  // the moved-from holder releases nothing
    EXPECT_EQ(s.InUse(), 2);
  }
  // Both slots come back once their holders have left scope.
  EXPECT_EQ(s.InUse(), 0);
  EXPECT_TRUE(s.TryAcquire());
}

TEST(SigninHostOf, PeerAddresses) {
  // Brackets around an IPv6 host are removed along with the port. An unbracketed IPv6 address
  // comes back unchanged, and empty input gives empty output.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:4321", "127.0.0.1"},
      {"[::1]:4321", "::1"},
      {"[2001:db8::5]:80", "2001:db8::5"},
      {"", ""},
      {"2001:db8::5", "2001:db8::5"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HostOf(in), want) << in;
}

}  // namespace
}  // namespace orvane::signin
