/*
 * Implements the sign-in limits. Throttle keeps two tables, one for client addresses and one for
 * accounts, behind one mutex. Each table is a hash map of entries plus a list of keys ordered by
 * last failure. Failed updates both tables, RetryAfter reads both, and Succeeded clears only the
 * account. Slots counts holders under its own mutex and hands out a move-only Held, which gives
 * its slot back in its destructor. HostOf strips the port from a peer address.
 */
#include "internal/services/signin/signin.hpp"

#include <algorithm>

namespace orvane::signin {

namespace {

std::chrono::seconds ceilSeconds(Clock::duration d) {
  // An expired lock gives a negative remainder, which becomes zero. Rounding up turns 0.2 s into 1
  // s, so a caller that is still locked is never told zero.
  if (d <= Clock::duration::zero()) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(d);
}

}  // namespace

std::chrono::seconds Throttle::RetryAfter(std::string_view address, std::string_view account) {
  // The clock is read before the lock is taken, so a slow clock function does not hold the mutex.
  const auto now = now_();
  std::lock_guard lk(mu_);
  auto wait = ceilSeconds(std::max(remaining(addresses_, address, now), remaining(accounts_, account, now)));
  if (wait.count() > 0) throttled_.fetch_add(1, std::memory_order_relaxed);
  return wait;
}

void Throttle::Failed(std::string_view address, std::string_view account) {
  const auto now = now_();
  std::lock_guard lk(mu_);
  refused_.fetch_add(1, std::memory_order_relaxed);
  fail(addresses_, address, now);
  fail(accounts_, account, now);
}

void Throttle::Succeeded(std::string_view account) {
  std::lock_guard lk(mu_);
  auto it = accounts_.Entries.find(std::string(account));
  if (it == accounts_.Entries.end()) return;
  // The stored iterator removes the key's list node without a search.
  accounts_.Order.erase(it->second.Age);
  accounts_.Entries.erase(it);
}

size_t Throttle::Addresses() const {
  std::lock_guard lk(mu_);
  return addresses_.Entries.size();
}

size_t Throttle::Accounts() const {
  std::lock_guard lk(mu_);
  return accounts_.Entries.size();
}

Clock::duration Throttle::remaining(const Table& t, std::string_view key, Clock::time_point now) {
  auto it = t.Entries.find(std::string(key));
  if (it == t.Entries.end()) return Clock::duration::zero();
  return it->second.LockedUntil - now;
}

void Throttle::fail(Table& t, std::string_view key, Clock::time_point now) const {
  auto [it, fresh] = t.Entries.try_emplace(std::string(key));
  Entry& e = it->second;
  if (fresh) {
    // Age points at this key's list node. List iterators stay valid while other nodes are erased
    // or spliced, so the entry can always find its node.
    e.Age = t.Order.insert(t.Order.end(), it->first);
  } else {
    t.Order.splice(t.Order.end(), t.Order, e.Age);  // now the most recent
  }
  // A quiet spell ends the count: Window after the first failure when never
  // locked, Window after the end of the last lock-out otherwise.
  const bool stale = e.Lockouts == 0 ? now - e.WindowStart > policy_.Window
                                     : now - e.LockedUntil > policy_.Window;
  if (fresh || stale) {
    e.Failures = 0;
    e.Lockouts = 0;
    e.WindowStart = now;
    e.LockedUntil = {};
  }
  ++e.Failures;
  if (e.Failures >= policy_.MaxFailures) {
    // FirstLockout doubled per earlier lock-out; the shift stops before it
    // could overflow, the cap does the rest.
    auto lock = policy_.FirstLockout * (int64_t{1} << std::min(e.Lockouts, 30));
    lock = std::min(lock, policy_.MaxLockout);
    e.LockedUntil = now + lock;
    ++e.Lockouts;
  }
  // Evicts from the front, which holds the least recently failed keys; the key just failed sits at
  // the back.
  while (t.Entries.size() > policy_.MaxEntries && !t.Order.empty()) {
    t.Entries.erase(t.Order.front());
    t.Order.pop_front();
  }
}

Slots::Held::~Held() {
  // A moved-from Held has a null owner and releases nothing.
  if (owner_ == nullptr) return;
  std::lock_guard lk(owner_->mu_);
  --owner_->used_;
}

std::optional<Slots::Held> Slots::TryAcquire() {
  std::lock_guard lk(mu_);
  if (used_ >= limit_) {
    busy_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  ++used_;
  return Held(this);
}

int Slots::InUse() const {
  std::lock_guard lk(mu_);
  return used_;
}

std::string HostOf(std::string_view peer) {
  // "[::1]:443" gives "::1"; with no "]", the text is returned whole.
  if (peer.starts_with('[')) {
    auto close = peer.find(']');
    if (close != std::string_view::npos) return std::string(peer.substr(1, close - 1));
    return std::string(peer);
  }
  auto colon = peer.rfind(':');
  if (colon == std::string_view::npos || peer.find(':') != colon) return std::string(peer);
  return std::string(peer.substr(0, colon));
}

}  // namespace orvane::signin
