/*
 * Answers the cluster questions with single SQL statements: pg_is_in_recovery() for the replica
 * test, the one-row cluster_primary table for the primary's URL, and an upsert to publish that
 * URL. PGPrimary adds only the null-pool check before delegating to these functions.
 */
#include "internal/proxy/primary.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "internal/platform/text.hpp"

namespace orvane::proxy {

namespace {

constexpr std::string_view kInRecoverySQL = "SELECT pg_is_in_recovery()";
constexpr std::string_view kPublishedURLSQL = "SELECT api_url FROM cluster_primary";
// The upsert on singleton keeps a single row: a later publish replaces api_url and since.
constexpr std::string_view kPublishSQL =
    "INSERT INTO cluster_primary (singleton, api_url, since) VALUES (TRUE, $1, now()) "
    "ON CONFLICT (singleton) DO UPDATE SET api_url = EXCLUDED.api_url, since = EXCLUDED.since";

const ErrorKind kNoDatabase{"no database connection"};

}  // namespace

Result<bool> InRecovery(const Context& ctx, database::Pool& pool) {
  auto row = pool.QueryRow(ctx, kInRecoverySQL);
  if (!row) return Fail(row.error().Wrap("read recovery state"));
  return row->Bool(0);
}

Result<std::string> PublishedPrimaryURL(const Context& ctx, database::Pool& pool) {
  auto row = pool.QueryRow(ctx, kPublishedURLSQL);
  if (!row) {
    // An empty table means no primary has published yet. That is reported as an empty URL, not as
    // an error.
    if (row.error().Is(database::kNoRows)) return std::string();
    return Fail(row.error().Wrap("read cluster_primary"));
  }
  return std::string(row->Text(0));
}

Status PublishPrimaryURL(const Context& ctx, database::Pool& pool, std::string_view url) {
  if (auto r = pool.Exec(ctx, kPublishSQL, {url}); !r) return Fail(r.error().Wrap("publish primary URL"));
  return Ok();
}

Status CheckAPIURL(std::string_view url) {
  // parse_absolute_uri rejects relative references, so a bare path such as "/api" fails here.
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return Failf("API URL {}: {}", Quote(url), u.error().message());
  if (u->scheme() != "http" && u->scheme() != "https") return Failf("API URL {}: not http or https", Quote(url));
  if (u->host().empty()) return Failf("API URL {}: no host", Quote(url));
  return Ok();
}

Result<bool> PGPrimary::IsReplica(const Context& ctx) {
  if (!pool_) return Fail(Error(kNoDatabase));
  return InRecovery(ctx, *pool_);
}

Result<std::string> PGPrimary::PrimaryURL(const Context& ctx) {
  if (!pool_) return Fail(Error(kNoDatabase));
  return PublishedPrimaryURL(ctx, *pool_);
}

}  // namespace orvane::proxy
