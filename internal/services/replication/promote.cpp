/*
 * Checks this node's API URL and refuses unless the server is in recovery. It then reads the
 * published primary URL and probes its /healthz, skipped when nothing is published or the URL is
 * this node's own; an answer stops the promotion unless Force is set. Only after that do
 * pg_promote, the wait for recovery to end and the publishing run, in that order, so the URL is
 * published only once the pool sees a server out of recovery.
 */
#include "internal/services/replication/promote.hpp"

#include <fmt/format.h>

#include "internal/platform/http/client.hpp"
#include "internal/proxy/primary.hpp"

namespace orvane::replication {

namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

constexpr std::string_view kPromoteSQL = "SELECT pg_promote(true, $1)";

// Until the server has left recovery or ctx ends.
Status waitOutOfRecovery(const Context& ctx, database::Pool& pool) {
  // Polls every 200 ms; a query error ends the loop at once, and WaitFor returning true (ctx
  // ended) gives the failure.
  for (;;) {
    auto replica = proxy::InRecovery(ctx, pool);
    if (!replica) return Fail(replica.error());
    if (!*replica) return Ok();
    if (ctx.WaitFor(200ms)) return Failf("the server is still in recovery");
  }
}

}  // namespace

std::optional<int> ProbeHealth(const Context& ctx, std::string url, std::chrono::milliseconds timeout) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto res = http::Client({.Timeout = timeout}).Do(ctx, http::ClientRequest{.URL = url + "/healthz"});
  // Any failed request, including a timeout, counts as no answer; any status that came back, even
  // 503, counts as an answer.
  if (!res) return std::nullopt;
  return res->Status;
}

Result<PromoteResult> Promote(const Context& ctx, database::Pool& pool, const PromoteOptions& opts) {
  if (auto ok = proxy::CheckAPIURL(opts.APIURL); !ok) return Fail(ok.error());
  auto replica = proxy::InRecovery(ctx, pool);
  if (!replica) return Fail(replica.error());
  if (!*replica) return Fail(Error(kNotAReplica));

  PromoteResult out;
  auto previous = proxy::PublishedPrimaryURL(ctx, pool);
  if (!previous) return Fail(previous.error());
  out.Previous = *previous;
  if (!out.Previous.empty() && out.Previous != opts.APIURL) {
    out.PreviousAnswered = ProbeHealth(ctx, out.Previous, opts.ProbeTimeout);
  }
  if (out.PreviousAnswered && !opts.Force) {
    return Fail(Error(kPrimaryStillAnswers, fmt::format("the primary at {} still answers (GET /healthz: {})",
                                                        out.Previous, *out.PreviousAnswered)));
  }

  // pg_promote(wait => true, wait_seconds => $1) returns false when promotion did not finish
  // within WaitSeconds.
  auto promoted = pool.QueryRow(ctx, kPromoteSQL, {opts.WaitSeconds});
  if (!promoted) return Fail(promoted.error().Wrap("pg_promote"));
  if (!promoted->Bool(0)) return Failf("pg_promote: not promoted within {} s", opts.WaitSeconds);
  if (auto st = waitOutOfRecovery(ctx, pool); !st) return Fail(st.error());
  if (auto st = proxy::PublishPrimaryURL(ctx, pool, opts.APIURL); !st) {
    return Fail(st.error().Wrap("promoted, but the API URL is not published"));
  }
  return out;
}

}  // namespace orvane::replication
