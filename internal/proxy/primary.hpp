#pragma once
// Which node is the primary, read from PostgreSQL. The nodes share one
// database through PostgreSQL's own streaming replication: the node whose
// server is not in recovery is the primary, and it publishes its main API
// URL in the one-row table cluster_primary. That table replicates like every
// other, so each replica reads the primary's URL from its local server,
// without any other store.
#include <memory>
#include <string>
#include <string_view>

#include "internal/database/database.hpp"
#include "internal/proxy/proxy.hpp"

namespace orvane::proxy {

// Values of ORVANE_PRIMARY_RESOLVER.
inline constexpr std::string_view kResolverStandalone = "standalone";
inline constexpr std::string_view kResolverPostgres = "postgres";

// A replica when the local server is in recovery; the primary is at the URL
// the primary published. Both questions go to the database on every call,
// so a promotion is seen at the next request.
class PGPrimary final : public PrimaryResolver {
 public:
  // A null pool (orvane-api without a database) fails every lookup.
  explicit PGPrimary(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}
  Result<bool> IsReplica(const Context& ctx) override;
  Result<std::string> PrimaryURL(const Context& ctx) override;

 private:
  std::shared_ptr<database::Pool> pool_;
};

// pg_is_in_recovery() of the server behind pool.
Result<bool> InRecovery(const Context& ctx, database::Pool& pool);
// The URL the primary published; "" when none is.
Result<std::string> PublishedPrimaryURL(const Context& ctx, database::Pool& pool);
// Makes url the published primary URL (the one row, since = now). Only a
// server that is not in recovery accepts it.
Status PublishPrimaryURL(const Context& ctx, database::Pool& pool, std::string_view url);

// An absolute http or https URL with a host: what a node may publish as its
// API URL. The error says what is wrong with it.
Status CheckAPIURL(std::string_view url);

}  // namespace orvane::proxy
