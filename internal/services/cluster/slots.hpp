#pragma once
// The physical replication slot each replica streams through on the
// primary's PostgreSQL, named after the node: what cluster-leave drops when
// a node is removed from the registry and what rejoin creates.
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"

namespace orvane::database {
class Pool;
}

namespace orvane::cluster {

inline const ErrorKind kSlotActive{"replication slot in use"};
inline const ErrorKind kDatabaseIsReplica{"database is a replica"};

// "orvane_" and the node id, made a valid slot name: PostgreSQL takes only
// lower-case letters, digits and '_' (at most 63 of them), so upper case is
// lowered and every other character becomes '_' ("n-0f3a…" → "orvane_n_0f3a…").
std::string SlotName(std::string_view nodeID);

// What the registry needs to know of the database when a node leaves.
class Replication {
 public:
  virtual ~Replication() = default;
  // The API URL the primary published; "" when none is.
  virtual Result<std::string> PrimaryURL(const Context& ctx) = 0;
  // Drops the slot; false when there was none. kSlotActive while a server
  // streams through it; kDatabaseIsReplica when this database is in recovery
  // (slots of the cluster live on the primary).
  virtual Result<bool> DropSlot(const Context& ctx, std::string_view slot) = 0;
};

// The database behind pool.
std::shared_ptr<Replication> NewPGReplication(std::shared_ptr<database::Pool> pool);

}  // namespace orvane::cluster
