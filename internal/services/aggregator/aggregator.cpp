/*
 * Runs one HTTP request per selected cluster node, each on its own thread, and returns one
 * PeerResult per node in filtered list order. FanOut moves the work onto the blocking pool.
 * fanOutHere fills in defaults, filters the nodes by self ID and role, and starts the threads.
 * callOne times each request, caps how much of the body is read, and turns error statuses into
 * errors. Failed results are counted on the optional counter once every thread has been joined.
 */
#include "internal/services/aggregator/aggregator.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/platform/fiber/fiber.hpp"

namespace orvane::aggregator {

namespace {

class clientDoer final : public HTTPDoer {
 public:
  explicit clientDoer(http::ClientOptions o) : opts_(std::move(o)) {}

  Result<http::ClientResponse> Do(const Context& ctx, const http::ClientRequest& req,
                                  size_t maxBody) const override {
    // With no cap the stored options are used as built; otherwise only a copy gets the cap, so
    // opts_ is never changed.
    if (maxBody == 0) return http::Client(opts_).Do(ctx, req);
    http::ClientOptions o = opts_;
    o.MaxResponseBody = maxBody;
    return http::Client(std::move(o)).Do(ctx, req);
  }

 private:
  http::ClientOptions opts_;
};

bool roleWanted(const cluster::Role& role, const std::vector<cluster::Role>& only) {
  // An empty role filter admits every node.
  if (only.empty()) return true;
  for (const auto& r : only)
    if (r == role) return true;
  return false;
}

}  // namespace

std::shared_ptr<HTTPDoer> NewClient(http::ClientOptions opts) {
  return std::make_shared<clientDoer>(std::move(opts));
}

PeerResult callOne(const Context& ctx, const cluster::Node& node, const FanOutConfig& cfg) {
  const auto start = std::chrono::steady_clock::now();
  PeerResult out;
  out.NodeID = node.ID;
  out.APIURL = node.APIURL;
  // finish runs as soon as Do returns, so Duration covers the request alone, failures included.
  auto finish = [&] { out.Duration = std::chrono::steady_clock::now() - start; };

  http::ClientRequest req;
  req.Method = cfg.Method;
  req.URL = node.APIURL + cfg.Path;

  // The per-node deadline is derived from ctx, so cancelling the caller also ends each peer call;
  // the guard releases the derived context when callOne returns.
  Context callCtx = Context::WithTimeout(ctx, cfg.Timeout);
  CancelGuard release(callCtx);
  auto res = cfg.HTTPClient->Do(callCtx, req, kMaxPeerBody);
  finish();
  if (!res) {
    out.Err = res.error();
    return out;
  }
  if (res->Status >= 400) {
    std::string excerpt = res->Body;
    // A 350-byte error body is quoted as its first 200 bytes plus "..."; a 150-byte body is quoted
    // whole.
    if (excerpt.size() > kErrorExcerpt) {
      excerpt.resize(kErrorExcerpt);
      excerpt += "...";
    }
    out.Err = Error(fmt::format("peer {} returned HTTP {}: {}", node.APIURL, res->Status, excerpt));
    return out;
  }
  out.Body = std::move(res->Body);
  return out;
}

namespace {

std::vector<PeerResult> fanOutHere(const Context& ctx, const std::vector<cluster::Node>& nodes, FanOutConfig cfg) {
  if (cfg.Method.empty()) cfg.Method = "GET";
  if (cfg.Timeout <= std::chrono::nanoseconds::zero()) cfg.Timeout = kDefaultTimeout;
  // The default client takes the already-defaulted Timeout, so a zero Timeout gives a 5 s client.
  if (!cfg.HTTPClient)
    cfg.HTTPClient = NewClient({.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Timeout)});

  std::vector<const cluster::Node*> targets;
  for (const auto& n : nodes) {
    if (cfg.SkipSelf && n.ID == cfg.SkipSelfID) continue;
    if (!roleWanted(n.Role, cfg.OnlyRoles)) continue;
    targets.push_back(&n);
  }

  // One task per node; each writes only its own slot.
  std::vector<PeerResult> results(targets.size());
  std::vector<std::thread> tasks;
  tasks.reserve(targets.size());
  for (size_t i = 0; i < targets.size(); ++i)
    tasks.emplace_back([&, i] { results[i] = callOne(ctx, *targets[i], cfg); });
  for (auto& t : tasks) t.join();
  for (const auto& r : results)
    if (r.Err && cfg.PeerErrors) cfg.PeerErrors->Add();
  return results;
}

}  // namespace

// A thread per peer, joined: on a fiber the whole fan-out runs on the
// blocking pool.
std::vector<PeerResult> FanOut(const Context& ctx, const std::vector<cluster::Node>& nodes, FanOutConfig cfg) {
  return platform::fiber::Blocking([&] { return fanOutHere(ctx, nodes, std::move(cfg)); });
}

}  // namespace orvane::aggregator
