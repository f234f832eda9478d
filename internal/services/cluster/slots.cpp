/*
 * Puts the Replication interface on a PostgreSQL pool. PrimaryURL reads the URL published in
 * cluster_primary. DropSlot checks in turn that the server is not in recovery, that the slot
 * exists and that nothing streams through it, and only then drops it. SlotName builds the slot
 * name from a node id, and NewPGReplication returns the implementation behind the interface.
 */
#include "internal/services/cluster/slots.hpp"

#include <fmt/format.h>

#include "internal/database/database.hpp"

namespace orvane::cluster {

namespace {

// PostgreSQL's limit on a slot name, counted with the "orvane_" prefix, so at most 56 characters
// of the node id survive.
constexpr size_t kMaxSlotName = 63;

constexpr std::string_view kInRecoverySQL = "SELECT pg_is_in_recovery()";
constexpr std::string_view kPublishedURLSQL = "SELECT api_url FROM cluster_primary";
constexpr std::string_view kSlotActiveSQL = "SELECT active FROM pg_replication_slots WHERE slot_name = $1";
// Counts what it dropped, so a slot that went away meanwhile is no error.
constexpr std::string_view kDropSlotSQL =
    "SELECT count(pg_drop_replication_slot(slot_name)) FROM pg_replication_slots WHERE slot_name = $1";

class pgReplication final : public Replication {
 public:
  explicit pgReplication(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}

  Result<std::string> PrimaryURL(const Context& ctx) override {
    auto row = pool_->QueryRow(ctx, kPublishedURLSQL);
    if (!row) {
      // No row means nothing is published yet, which callers get as the empty string rather than
      // an error.
      if (row.error().Is(database::kNoRows)) return std::string();
      return Fail(row.error().Wrap("read cluster_primary"));
    }
    return std::string(row->Text(0));
  }

  Result<bool> DropSlot(const Context& ctx, std::string_view slot) override {
    auto rec = pool_->QueryRow(ctx, kInRecoverySQL);
    if (!rec) return Fail(rec.error().Wrap("read recovery state"));
    // Checked first, so nothing is read or dropped on a server in recovery.
    if (rec->Bool(0)) return Fail(Error(kDatabaseIsReplica));
    auto active = pool_->QueryRow(ctx, kSlotActiveSQL, {slot});
    if (!active) {
      // No such slot is reported as false, not as an error.
      if (active.error().Is(database::kNoRows)) return false;
      return Fail(active.error().Wrapf("read replication slot {}", slot));
    }
    if (active->Bool(0)) {
      return Fail(Error(kSlotActive, fmt::format("replication slot {} is in use: stop replication on that node first",
                                                 slot)));
    }
    auto dropped = pool_->QueryRow(ctx, kDropSlotSQL, {slot});
    if (!dropped) return Fail(dropped.error().Wrapf("drop replication slot {}", slot));
    // The count is 0 when the slot went away between the activity check and the drop, so that case
    // also gives false.
    return dropped->Int64(0) > 0;
  }

 private:
  std::shared_ptr<database::Pool> pool_;
};

}  // namespace

std::string SlotName(std::string_view nodeID) {
  std::string out = "orvane_";
  for (char c : nodeID) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(ok ? c : '_');
    // A 100-character id stops here with 7 prefix plus 56 id characters; an empty id yields just
    // "orvane_".
    if (out.size() == kMaxSlotName) break;
  }
  return out;
}

std::shared_ptr<Replication> NewPGReplication(std::shared_ptr<database::Pool> pool) {
  return std::make_shared<pgReplication>(std::move(pool));
}

}  // namespace orvane::cluster
