#pragma once
// Promotion of this node's PostgreSQL replica to the primary, for both
// orvane-ctl promote and POST /cluster/promote: refused when the server is
// not a replica, and while the primary published so far still answers its
// health check (two primaries would each take writes the other never sees)
// unless forced; then pg_promote, a wait until the server has left
// recovery, and this node's API URL published as the primary's.
#include <chrono>
#include <optional>
#include <string>

#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"

namespace orvane::replication {

inline const ErrorKind kNotAReplica{
    "this node's database is not a replica (pg_is_in_recovery() is false); nothing to promote"};
// The text names the primary and its health answer; each caller says how to
// force it.
inline const ErrorKind kPrimaryStillAnswers{"the published primary still answers"};

struct PromoteOptions {
  std::string APIURL;  // this node's API URL, to publish (checked by proxy::CheckAPIURL)
  bool Force = false;  // go ahead although the published primary answers
  std::chrono::milliseconds ProbeTimeout = std::chrono::seconds(3);
  int WaitSeconds = 60;  // pg_promote's own wait
};

struct PromoteResult {
  std::string Previous;                 // the URL published before; "" when none was
  std::optional<int> PreviousAnswered;  // its /healthz status when it answered (forced)
};

// The status of GET <url>/healthz within timeout, or nullopt when nothing
// answered in time.
std::optional<int> ProbeHealth(const Context& ctx, std::string url, std::chrono::milliseconds timeout);

// Errors: a bad APIURL; kNotAReplica; kPrimaryStillAnswers ("the primary at
// <url> still answers (GET /healthz: <status>)"); database failures, and
// "pg_promote: ..." / "promoted, but the API URL is not published: ...".
Result<PromoteResult> Promote(const Context& ctx, database::Pool& pool, const PromoteOptions& opts);

}  // namespace orvane::replication
