/*
 * Carries out the registry's operations on its JSON state file. Every operation except Path runs
 * its body through fiber::Blocking with mu_ held: it reads the whole state with loadLocked,
 * changes it in memory and writes it back whole with saveLocked. Any failure before the save
 * leaves the file as it was. Expired join tokens are pruned whenever a token is issued or
 * consumed, and the node list is re-sorted by ID on each registration.
 */
#include <algorithm>
#include <utility>

#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/fiber/fiber.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/cluster/cluster.hpp"

namespace orvane::cluster {

namespace {

namespace fs = platform::fs;
namespace json = platform::json;
using platform::Time;

Time now(const Clock& clock) { return clock ? clock() : Time::Now(); }

}  // namespace

std::string encodeState(const State& st) { return json::Indent(json::Encode(st)); }

std::vector<JoinToken> pruneExpiredTokens(const std::optional<std::vector<JoinToken>>& tokens,
                                          Time at) {
  std::vector<JoinToken> kept;
  if (!tokens) return kept;
  kept.reserve(tokens->size());
  for (const auto& t : *tokens) {
    // After is strict, so a token is kept at its exact expiry instant: ExpiresAt 12:00:00 with at
    // 12:00:00 is kept, while at 12:00:01 drops it.
    if (!at.After(t.ExpiresAt)) kept.push_back(t);
  }
  return kept;
}

std::string Store::Path() const {
  // An empty Dir gives the bare relative "cluster.json"; "/x/" and "/x" both give
  // "/x/cluster.json".
  if (Dir.empty()) return std::string(kStateFile);
  if (Dir.ends_with('/')) return Dir + std::string(kStateFile);
  return Dir + "/" + std::string(kStateFile);
}

// Each public method runs whole on the blocking pool when called on a fiber:
// the lock makes its read-modify-write of the file atomic, and it is taken
// and released on that one thread, never held by a parked fiber.
Result<State> Store::loadLocked() const {
  auto raw = fs::ReadFile(Path());
  if (!raw) {
    // A missing file gives both lists as nullopt; nothing is created on disk until an operation
    // saves.
    if (raw.error().Is(fs::kNotExist)) return State{};
    return Fail(raw.error());
  }
  // The join record of orvane-ctl shares this path; none of its keys is
  // ours, so it decodes as the empty state.
  auto st = json::Decode<State>(*raw);
  if (!st) return Fail(st.error().Wrap("parse cluster state"));
  return st;
}

Status Store::saveLocked(const State& st) const {
  // Creates the directory first so the first save works on a fresh host; an empty Dir means the
  // working directory.
  if (auto made = fs::MkdirAll(Dir.empty() ? "." : Dir, 0700); !made) return made;
  return fs::AtomicWrite(Path(), encodeState(st), 0600);
}

Result<State> Store::Load() const {
  return platform::fiber::Blocking([&]() -> Result<State> {
    // Taken even for a plain read, so a Load in this process never interleaves with another
    // method's read-modify-write.
    std::lock_guard lk(mu_);
    return loadLocked();
  });
}

Result<JoinToken> Store::IssueJoinToken(std::string_view issuedBy, std::string_view note,
                                        const Clock& clock) {
  return platform::fiber::Blocking([&]() -> Result<JoinToken> {
    // Drawn before the lock: the random source may block briefly.
    auto raw = platform::crypto::RandomBytes(kJoinTokenBytes);
    if (!raw) return Fail(raw.error());

    std::lock_guard lk(mu_);
    auto st = loadLocked();
    if (!st) return Fail(st.error());
    // Read after the load under the lock, so the token times and the pruning use the same instant.
    const Time at = now(clock);

    JoinToken tok;
    tok.Token = platform::crypto::Base64Encode(*raw, platform::crypto::Alphabet::URL,
                                               platform::crypto::Padding::Without);
    tok.CreatedAt = at;
    tok.ExpiresAt = at.Add(kJoinTokenLifetime);
    tok.IssuedBy = std::string(issuedBy);
    tok.Note = TrimSpace(note);

    // Pruning and then appending keeps issue order, and it turns a null list into a set one.
    auto kept = pruneExpiredTokens(st->Tokens, at);
    kept.push_back(tok);
    st->Tokens = std::move(kept);
    if (auto saved = saveLocked(*st); !saved) return Fail(saved.error());
    return tok;
  });
}

Result<JoinToken> Store::ConsumeJoinToken(std::string_view token, const Clock& clock) {
  return platform::fiber::Blocking([&]() -> Result<JoinToken> {
    std::lock_guard lk(mu_);
    auto st = loadLocked();
    if (!st) return Fail(st.error());
    const Time at = now(clock);

    std::optional<JoinToken> used;
    std::vector<JoinToken> kept;
    if (st->Tokens) {
      for (const auto& t : *st->Tokens) {
        // The route is open to anyone: compare without leaking how much of
        // the text matched.
        if (platform::crypto::ConstantTimeEqual(t.Token, token)) {
          // Returns before any save, so the expired token stays in the file until a later issue or
          // consume prunes it.
          if (at.After(t.ExpiresAt)) return Fail(kJoinTokenExpired);
          used = t;
          // Leaving the match out of kept is what spends it.
          continue;
        }
        // Other tokens are pruned in the same pass, so a successful consume also writes without
        // expired entries.
        if (!at.After(t.ExpiresAt)) kept.push_back(t);
      }
    }
    // Also covers a file with no token list at all; no write happens then.
    if (!used) return Fail(kInvalidJoinToken);
    st->Tokens = std::move(kept);
    if (auto saved = saveLocked(*st); !saved) return Fail(saved.error());
    return *used;
  });
}

Result<State> Store::RegisterNode(const Clock& clock, Node node) {
  return platform::fiber::Blocking([&]() -> Result<State> {
    // Checked before taking the lock or reading the file, so bad input costs no I/O.
    if (node.ID.empty() || node.APIURL.empty()) return Fail(kNodeRequired);

    std::lock_guard lk(mu_);
    auto st = loadLocked();
    if (!st) return Fail(st.error());
    const Time at = now(clock);
    // The incoming node replaces any stored one whole, so a re-registration with a zero JoinedAt
    // gets the current time, not the earlier join time.
    if (node.JoinedAt.IsZero()) node.JoinedAt = at;
    node.LastSeen = at;

    // Turns a null list into an empty set one, so the saved file always has a list once a node was
    // registered.
    auto& nodes = st->Nodes.emplace(st->Nodes.value_or(std::vector<Node>{}));
    auto same = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.ID == node.ID; });
    if (same != nodes.end()) *same = std::move(node);
    else nodes.push_back(std::move(node));
    // std::string compares by unsigned byte values (char_traits<char>).
    std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.ID < b.ID; });

    if (auto saved = saveLocked(*st); !saved) return Fail(saved.error());
    return st;
  });
}

Status Store::Heartbeat(std::string_view id, const Clock& clock) {
  return platform::fiber::Blocking([&]() -> Status {
    std::lock_guard lk(mu_);
    auto st = loadLocked();
    if (!st) return Fail(st.error());
    // A never-filled list and a missing ID both give kUnknownNodeID, and nothing is written in
    // either case.
    if (!st->Nodes) return Fail(kUnknownNodeID);
    auto it = std::find_if(st->Nodes->begin(), st->Nodes->end(), [&](const Node& n) { return n.ID == id; });
    if (it == st->Nodes->end()) return Fail(kUnknownNodeID);
    const Time at = now(clock);
    it->LastSeen = at;
    it->Heartbeat = at;
    return saveLocked(*st);
  });
}

Result<State> Store::RemoveNode(std::string_view id) {
  return platform::fiber::Blocking([&]() -> Result<State> {
    std::lock_guard lk(mu_);
    auto st = loadLocked();
    if (!st) return Fail(st.error());
    if (!st->Nodes) return Fail(kUnknownNodeID);
    auto it = std::find_if(st->Nodes->begin(), st->Nodes->end(), [&](const Node& n) { return n.ID == id; });
    if (it == st->Nodes->end()) return Fail(kUnknownNodeID);
    // Erasing the last node leaves a set, empty list, which is saved as [] rather than null.
    st->Nodes->erase(it);
    if (auto saved = saveLocked(*st); !saved) return Fail(saved.error());
    return st;
  });
}

}  // namespace orvane::cluster
