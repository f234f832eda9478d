#pragma once
// The write-forwarding gate. On a replica node, state-changing requests under
// the configured path prefixes are handed to the primary node by a
// single-host reverse proxy; on the primary (or a stand-alone node) they pass
// to the local handlers unchanged.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/http/http.hpp"

namespace orvane::proxy {

namespace http = platform::http;

struct Config {
  // Path prefixes (plain prefixes of the decoded path) whose writes are
  // forwarded. An empty list matches every path.
  std::vector<std::string> Prefixes;
  // Bound on the resolver calls and the whole forwarded exchange.
  std::chrono::milliseconds Timeout{std::chrono::seconds(10)};
};

// The configuration orvane-api runs with: writes to domains, policies and
// users, 10 seconds.
Config DefaultConfig();

// Tells the gate whether this node is a replica and where its primary is.
class PrimaryResolver {
 public:
  virtual ~PrimaryResolver() = default;
  virtual Result<bool> IsReplica(const Context& ctx) = 0;
  // The primary's base URL ("https://10.0.0.5:8080/"); "" when unknown.
  virtual Result<std::string> PrimaryURL(const Context& ctx) = 0;
};

// A single node: never a replica, no primary URL.
class StandalonePrimary final : public PrimaryResolver {
 public:
  Result<bool> IsReplica(const Context&) override { return false; }
  Result<std::string> PrimaryURL(const Context&) override { return std::string(); }
};

// The gate. A null resolver behaves like StandalonePrimary.
http::Middleware WriteMethods(Config config, std::shared_ptr<PrimaryResolver> resolver);

// -- package helpers (exposed for the tests) --------------------------------

inline constexpr std::string_view kBlockedHint =
    "Promote a peer to PG primary (UI \u2192 Cluster \u2192 Promote, or orvane-ctl promote).";
inline constexpr std::string_view kProxyFailureHint = "Promote a peer to PG primary.";

// 503 {"detail","error":"cluster_write_blocked","hint","primary","reason"}
// with sorted keys and the API's JSON escaping.
http::Response blockedAnswer(std::string_view reason, std::string_view detail, std::string_view primary);

// 503 written by hand when the forwarded exchange failed: keys in a fixed
// order, no spaces, only the detail escaped (by jsonQuote); reason and
// primary are put between quotes as they are.
http::Response proxyFailureAnswer(std::string_view reason, std::string_view detail, std::string_view primary);

// Quotes s for the hand-written answer: \t \n \r, \" and \\ escaped, other
// control characters turned into a space, invalid UTF-8 into U+FFFD (one per
// byte that does not start a valid sequence), everything else as is.
std::string jsonQuote(std::string_view s);

// The client address a proxy in front of us reported: the first entry of
// X-Forwarded-For, else X-Real-IP, when every entry of that header is an IP
// address; otherwise the connection's IP. "" when the connection's address
// has no IP in it.
std::string clientIP(const http::Request& req);

}  // namespace orvane::proxy
