#pragma once
// Limits on password sign-ins: failures are counted per client address and
// per account, and enough of them lock further attempts out for a while
// (Throttle); a counting limit bounds how many password checks (bcrypt, an
// IMAP LOGIN) run at once, so slow ones cannot take every handler thread
// (Slots). Both live in memory only: a restart forgets them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace orvane::signin {

using Clock = std::chrono::steady_clock;

struct Policy {
  // This many failures within Window lock the address or account out.
  int MaxFailures = 5;
  std::chrono::seconds Window{15 * 60};
  // The first lock-out; each failure after a lock-out doubles it, up to
  // MaxLockout.
  std::chrono::seconds FirstLockout{60};
  std::chrono::seconds MaxLockout{15 * 60};
  // Entries kept per table (addresses, accounts); the least recently
  // failed one is dropped first.
  size_t MaxEntries = 10000;
};

class Throttle {
 public:
  explicit Throttle(Policy p = {}, std::function<Clock::time_point()> now = Clock::now)
      : policy_(p), now_(std::move(now)) {}
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // How long the client at address must wait before trying account again:
  // zero when it may try now, else the longer of the two lock-outs, in
  // whole seconds rounded up.
  std::chrono::seconds RetryAfter(std::string_view address, std::string_view account);
  // A refused password: counts for both.
  void Failed(std::string_view address, std::string_view account);
  // A good password: the account starts afresh (the address does not, so
  // one known password cannot reset a guessing client's count).
  void Succeeded(std::string_view account);

  // Since start: refused passwords, and answers of RetryAfter that made
  // the caller wait.
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }
  uint64_t Throttled() const { return throttled_.load(std::memory_order_relaxed); }

  // Entries held (for tests of the memory bound).
  size_t Addresses() const;
  size_t Accounts() const;

 private:
  struct Entry {
    int Failures = 0;
    int Lockouts = 0;
    Clock::time_point WindowStart{}, LockedUntil{};
    std::list<std::string>::iterator Age{};
  };
  // Entries by key plus their order of last failure, oldest first.
  struct Table {
    std::unordered_map<std::string, Entry> Entries;
    std::list<std::string> Order;
  };

  void fail(Table& t, std::string_view key, Clock::time_point now) const;
  static Clock::duration remaining(const Table& t, std::string_view key, Clock::time_point now);

  const Policy policy_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  Table addresses_, accounts_;
  std::atomic<uint64_t> refused_{0}, throttled_{0};
};

// At most Limit holders at once; TryAcquire never waits.
class Slots {
 public:
  explicit Slots(int limit) : limit_(limit) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Releases its slot when destroyed.
  class Held {
   public:
    Held(Held&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    friend class Slots;
    explicit Held(Slots* owner) : owner_(owner) {}
    Slots* owner_;
  };

  // A slot, or none when Limit are held.
  std::optional<Held> TryAcquire();
  int InUse() const;
  // Since start: TryAcquire calls that found every slot held.
  uint64_t Busy() const { return busy_.load(std::memory_order_relaxed); }

 private:
  const int limit_;
  mutable std::mutex mu_;
  int used_ = 0;
  std::atomic<uint64_t> busy_{0};
};

// Password checks running at once, per sign-in route: together well below
// the 16 threads of the blocking pool they run on, so child processes and
// file syncs still find room there.
inline constexpr int kAdminConcurrent = 4;    // bcrypt at cost 12
inline constexpr int kPortalConcurrent = 8;   // IMAP LOGIN, up to 10 s each
// Retry-After of a sign-in refused because all slots were busy.
inline constexpr std::chrono::seconds kBusyRetryAfter{2};

// What one sign-in route is limited by.
struct Guard {
  explicit Guard(int concurrent, Policy p = {}, std::function<Clock::time_point()> now = Clock::now)
      : Failures(p, std::move(now)), Running(concurrent) {}
  Throttle Failures;
  Slots Running;
};

// The IP part of a peer address "ip:port" or "[v6]:port"; the text as it is
// when it has neither form.
std::string HostOf(std::string_view peer);

}  // namespace orvane::signin
