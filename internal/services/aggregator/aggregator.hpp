#pragma once
// Cluster fan-out: one HTTP call per registered node, all at once, each
// bounded by its own time limit, every answer (or failure) kept side by side.
// Peer failures are results, never errors of the fan-out itself.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/metrics.hpp"
#include "internal/services/cluster/cluster.hpp"

namespace orvane::aggregator {

namespace http = platform::http;

// Largest peer answer read; anything beyond is left unread.
inline constexpr size_t kMaxPeerBody = 4 << 20;
// Bytes of an error answer quoted in the error text.
inline constexpr size_t kErrorExcerpt = 200;
inline constexpr std::chrono::seconds kDefaultTimeout{5};

// Performs one HTTP request. maxBody > 0 caps how much of the answer body is
// read (the rest is not read at all). Either a plain or a mutually
// authenticated client sits behind it.
class HTTPDoer {
 public:
  virtual ~HTTPDoer() = default;
  virtual Result<http::ClientResponse> Do(const Context& ctx, const http::ClientRequest& req,
                                          size_t maxBody = 0) const = 0;
};

// An HTTPDoer over the platform client with these options (TLS, overall
// time limit).
std::shared_ptr<HTTPDoer> NewClient(http::ClientOptions opts = {});

struct FanOutConfig {
  std::string Path{};    // appended as is to each node's base URL
  std::string Method{};  // "GET" when empty
  std::chrono::nanoseconds Timeout{0};  // per node; 5 s when zero or negative
  std::shared_ptr<HTTPDoer> HTTPClient{};  // a plain client limited to Timeout when null
  std::vector<cluster::Role> OnlyRoles{};  // non-empty: only nodes with one of these roles
  bool SkipSelf = false;
  std::string SkipSelfID{};
  platform::metrics::Counter* PeerErrors = nullptr;  // when set, counts the results with an error
  // No header field on purpose: a registered URL is whatever the node
  // claimed at registration, so nothing of the caller's (cookie, bearer
  // token) may ever travel with a call.
};

struct PeerResult {
  std::string NodeID;
  std::string APIURL;  // the base URL that was called
  std::chrono::nanoseconds Duration{0};
  std::optional<Error> Err;
  std::string Body;  // only when Err is empty
};

// Calls every node that passes the filters, concurrently, and returns one
// result per called node in the order of the (filtered) node list.
std::vector<PeerResult> FanOut(const Context& ctx, const std::vector<cluster::Node>& nodes, FanOutConfig cfg);

// One call: base URL + Path under the per-node limit, with no extra headers;
// a status of 400 or above becomes
// "peer <url> returned HTTP <status>: <first 200 bytes>...".
// cfg must have its defaults filled.
PeerResult callOne(const Context& ctx, const cluster::Node& node, const FanOutConfig& cfg);

}  // namespace orvane::aggregator
