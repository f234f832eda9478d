#pragma once
// Streaming replicas of this node's PostgreSQL: what a joining node gets
// from the primary (a replication role of its own with a fresh password and
// a physical slot), and the names both sides derive from the node id.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/json/record.hpp"

namespace orvane::replication {

inline const ErrorKind kBadNodeID{"node_id must be \"n-\" followed by 16 lower-case letters or digits"};

inline constexpr int kDefaultPort = 5432;

// Where the joining node reaches the primary's PostgreSQL. An empty host
// means this node does not know an address others can use (its own
// connection goes through a socket folder); the joining node then takes
// the host of the URL it joined through.
struct Address {
  std::string Host;
  int64_t Port = kDefaultPort;
};

// ORVANE_PG_REPLICATION_HOST / ORVANE_PG_REPLICATION_PORT when set (not
// empty), else the first host and port of the node's own database
// connection string; a port that is not 1..65535 is an error.
Result<Address> AddressFromSettings(std::string_view host, std::string_view port, std::string_view connString);

// The answer of POST /cluster/replication. Password is the only secret:
// never logged, and on the joining node written only to a 0600 passfile.
struct Grant {
  std::string User;
  std::string Password;
  std::string Slot;
  std::string Host;
  int64_t Port = 0;
};
inline const auto kGrantFields = platform::json::Table<Grant>{"Grant", {
    {"user", &Grant::User},
    {"password", &Grant::Password},
    {"slot", &Grant::Slot},
    {"host", &Grant::Host},
    {"port", &Grant::Port},
}};
inline const auto& TableOf(const Grant*) { return kGrantFields; }

// A node id as orvane-ctl derives it: "n-" and 16 of [0-9a-z]. Role and
// slot names are built from it, so nothing else gets through.
Status CheckNodeID(std::string_view nodeID);
// "orvane_" and the node id with its '-' as '_' (slot names allow only
// lower-case letters, digits and '_'): n-0123… → orvane_n_0123….
std::string SlotName(std::string_view nodeID);
// "orvane_repl_" and the node id the same way.
std::string RoleName(std::string_view nodeID);

// The SCRAM-SHA-256 verifier PostgreSQL stores for password:
// "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>" (RFC 5803,
// base64). Given to the server instead of the password, so the password
// never reaches its statement texts or logs.
std::string ScramVerifier(std::string_view password, std::string_view salt, int iterations);

// One line of a libpq passfile for user with ':' and '\' escaped, any host,
// port and database.
std::string PassfileLine(std::string_view user, std::string_view password);

// On the primary: the node's replication role, created or given a new
// password, and its physical slot, created when missing (without reserving
// WAL until a replica uses it). Needs a server that is not in recovery and
// a superuser connection (PostgreSQL 15 lets only superusers create roles
// with REPLICATION). Host and Port of the answer are left to the caller.
Result<Grant> Provision(const Context& ctx, database::Pool& pool, std::string_view nodeID);

}  // namespace orvane::replication
