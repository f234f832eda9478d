#pragma once
// The cluster registry: member nodes and outstanding one-time join tokens,
// kept in <Dir>/cluster.json. One Store per process; every operation is a
// whole read-modify-write under the store's lock, and the file is replaced
// through a ".tmp" sibling and a rename, so readers never see half a file.
// There is no lock between processes (orvane-ctl cluster-join writes the
// same path with its own join record, which reads back as an empty state).
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::cluster {

inline const ErrorKind kInvalidJoinToken{"invalid join token"};
inline const ErrorKind kJoinTokenExpired{"join token expired"};
inline const ErrorKind kNodeRequired{"node id and api_url are required"};
inline const ErrorKind kUnknownNodeID{"unknown node id"};

inline constexpr std::string_view kDefaultDir = "/var/lib/orvane";
inline constexpr std::string_view kStateFile = "cluster.json";
inline constexpr std::chrono::hours kJoinTokenLifetime{24};
// Random bytes per join token (43 characters of unpadded URL-safe base64).
inline constexpr size_t kJoinTokenBytes = 32;

// The member role; orvane-ctl cluster-join sends "replica", anything else is
// stored as received.
using Role = std::string;
inline constexpr std::string_view kRoleReplica = "replica";

struct Node {
  std::string ID;
  std::string FQDN;
  std::string APIURL;    // base URL of the main API, no path
  std::string AgentURL;  // base URL of the mTLS agent listener; may be empty
  cluster::Role Role;
  platform::Time JoinedAt;  // set by the registry when the zero time is sent
  platform::Time LastSeen;
  std::optional<platform::Time> Heartbeat;
};

inline const auto kNodeFields = platform::json::Table<Node>{"Node", {
    {"id", &Node::ID},
    {"fqdn", &Node::FQDN},
    {"api_url", &Node::APIURL},
    {"agent_url", &Node::AgentURL, "", platform::json::OmitEmpty},
    {"role", &Node::Role},
    {"joined_at", &Node::JoinedAt},
    {"last_seen", &Node::LastSeen},
    {"heartbeat", &Node::Heartbeat, "", platform::json::OmitEmpty},
}};
inline const auto& TableOf(const Node*) { return kNodeFields; }

struct JoinToken {
  std::string Token;
  platform::Time CreatedAt;
  platform::Time ExpiresAt;
  std::string IssuedBy;
  std::string Note;  // trimmed
};

inline const auto kJoinTokenFields = platform::json::Table<JoinToken>{"JoinToken", {
    {"token", &JoinToken::Token},
    {"created_at", &JoinToken::CreatedAt},
    {"expires_at", &JoinToken::ExpiresAt},
    {"issued_by", &JoinToken::IssuedBy},
    {"note", &JoinToken::Note, "", platform::json::OmitEmpty},
}};
inline const auto& TableOf(const JoinToken*) { return kJoinTokenFields; }

// The whole file. A list that was never filled is null (nullopt); one
// emptied by removal is [].
struct State {
  std::string LocalNodeID;  // written back as read
  std::string ClusterKey;   // written back as read
  std::optional<std::vector<Node>> Nodes;        // sorted by ID, byte order
  std::optional<std::vector<JoinToken>> Tokens;  // in issue order
};

inline const auto kStateFields = platform::json::Table<State>{"State", {
    {"local_node_id", &State::LocalNodeID},
    {"cluster_key", &State::ClusterKey, "", platform::json::OmitEmpty},
    {"nodes", &State::Nodes},
    {"tokens", &State::Tokens},
}};
inline const auto& TableOf(const State*) { return kStateFields; }

// The registry's time source; an empty Clock is the system clock. Times it
// returns are stored in UTC (Time is zone-free; the file always says "Z").
using Clock = std::function<platform::Time()>;

class Store {
 public:
  explicit Store(std::string dir = std::string(kDefaultDir)) : Dir(std::move(dir)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::string Dir;

  // <Dir>/cluster.json
  std::string Path() const;

  // The current state. A missing file is the empty state; other read
  // errors come back as they are; bad JSON is "parse cluster state: <cause>".
  Result<State> Load() const;

  // A new token valid for 24 hours: 32 random bytes as unpadded URL-safe
  // base64. Expired tokens are pruned in the same write.
  Result<JoinToken> IssueJoinToken(std::string_view issuedBy, std::string_view note,
                                   const Clock& clock = {});

  // Spends a token: kInvalidJoinToken when no stored token matches,
  // kJoinTokenExpired when the match lies past its expiry (nothing is written
  // then), else the token, removed from the file together with expired ones.
  Result<JoinToken> ConsumeJoinToken(std::string_view token, const Clock& clock = {});

  // Adds or replaces (by ID) a node; JoinedAt is filled when zero and
  // LastSeen is always the clock's time. kNodeRequired without ID or APIURL.
  // Returns the state after the change.
  Result<State> RegisterNode(const Clock& clock, Node node);

  // Sets LastSeen and Heartbeat of the node; kUnknownNodeID when absent.
  Status Heartbeat(std::string_view id, const Clock& clock = {});

  // Takes the node out of the list (left as [] when it was the last one);
  // kUnknownNodeID when absent, and nothing is written then. Returns the
  // state after the change.
  Result<State> RemoveNode(std::string_view id);

 private:
  Result<State> loadLocked() const;
  Status saveLocked(const State& st) const;

  mutable std::mutex mu_;
};

// The file's content: two-space indented JSON, no final newline.
std::string encodeState(const State& st);

// Tokens whose expiry is not before now; always a set (possibly empty) list.
std::vector<JoinToken> pruneExpiredTokens(const std::optional<std::vector<JoinToken>>& tokens,
                                          platform::Time now);

}  // namespace orvane::cluster
