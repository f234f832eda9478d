/*
 * Carries out the cluster views: local routes read this node's mail queue, journal and quarantine
 * files through nodeviews. Fan-out routes call the matching local route on the registered nodes
 * through aggregator::FanOut, and mapResults wraps the results as the "peers" list. fanOut takes
 * one of two paths. With MTLSClient it calls each peer's agent listener and lists peers only.
 * Without it, it calls their main API on a separate thread while this node's own view runs, then
 * puts its own answer first.
 */
#include "internal/handlers/clusterviews.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/handlers/gates.hpp"
#include "internal/handlers/ids.hpp"
#include "internal/platform/fiber/fiber.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/aggregator/counters.hpp"
#include "internal/services/nodeviews/nodeviews.hpp"

namespace orvane::handlers {

namespace {

namespace json = platform::json;
namespace log = platform::log;

// Form-style escaping: unreserved ASCII stays, a space becomes '+', every other byte becomes %XX
// in upper-case hex. For example, "a b/" gives "a+b%2F", since '/' is 0x2F (high nibble 2, low
// nibble 15 → 'F'). Each byte of a multi-byte UTF-8 character is escaped separately.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// Each entry carries exactly one of body or error. A peer's body is parsed and re-encoded, so only
// valid JSON is written raw.
std::string mapResults(const std::vector<aggregator::PeerResult>& results) {
  json::Writer w;
  w.BeginArray();
  for (const auto& r : results) {
    std::optional<std::string> body, err;
    // A transport error wins; any body that came with it is dropped.
    if (r.Err) {
      err = r.Err->Text();
    } else if (auto v = json::Parse(r.Body); v) {
      body = v->Encode();
    } else {
      // Embedding text that is not JSON would break the whole answer.
      err = fmt::format("peer {} answered with invalid JSON: {}", r.APIURL, v.error().Text());
    }
    w.BeginObject();
    // Sorted keys, as for every map-built answer.
    w.Key("api_url").String(r.APIURL);
    if (body) w.Key("body").Raw(*body);
    // The duration is truncated to whole milliseconds.
    w.Key("duration_ms").Int(std::chrono::duration_cast<std::chrono::milliseconds>(r.Duration).count());
    if (err) w.Key("error").String(*err);
    w.Key("node_id").String(r.NodeID);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// For example, "200" gives 200, while "0", "1001" or "abc" give 50. The range check keeps the int
// cast within 1..1000.
int parseTail(std::string_view text) {
  auto n = parseInt64(text);
  if (!n || *n < 1 || *n > kMaxTail) return 50;
  return static_cast<int>(*n);
}

void ClusterViews::Register(http::Group& g) {
  g.GET("/cluster/mail-queue", [this](http::Request& r) { return MailQueue(r); });
  g.GET("/cluster/mail-queue/local", [this](http::Request& r) { return MailQueueLocal(r); });
  g.GET("/cluster/logs", [this](http::Request& r) { return Logs(r); });
  g.GET("/cluster/logs/local", [this](http::Request& r) { return LogsLocal(r); });
  g.GET("/cluster/quarantine/:id/blob", [this](http::Request& r) { return QuarantineBlob(r); });
  g.GET("/cluster/quarantine/:id/blob/local", [this](http::Request& r) { return QuarantineBlobLocal(r); });
}

http::Response ClusterViews::fanOut(http::Request& req, std::string_view localPath,
                                    http::Response (ClusterViews::*local)(http::Request&)) {
  // A registry that cannot be read fails the whole view before any peer is called.
  auto st = Store->Load();
  if (!st) return http::ErrorJSON(500, st.error().Text());
  // With no registered node the local answer is returned as it is, not wrapped in "peers".
  if (!st->Nodes || st->Nodes->empty()) return (this->*local)(req);  // a single node

  // A copy, because the mTLS branch rewrites APIURL in place.
  std::vector<cluster::Node> nodes = *st->Nodes;
  aggregator::FanOutConfig cfg;
  // The registry's entry for this node is skipped by its ID, so the node never calls itself.
  cfg.SkipSelf = true;
  cfg.SkipSelfID = LocalNodeID;
  using View = aggregator::counters::View;
  // Paths starting with "/logs/" count against the Logs error counter, and everything else against
  // MailQueue; quarantine blobs never fan out.
  cfg.PeerErrors = &aggregator::counters::PeerErrors(localPath.starts_with("/logs/") ? View::Logs : View::MailQueue);
  if (MTLSClient) {
    // Nodes with an agent URL are reached there; the others keep their API URL. The path becomes,
    // for example, "/api/v1/agent/mail-queue/local".
    for (auto& n : nodes)
      if (!n.AgentURL.empty()) n.APIURL = n.AgentURL;
    cfg.Path = AgentPathBase + std::string(localPath);
    cfg.HTTPClient = MTLSClient;
    auto results = aggregator::FanOut(req.Ctx(), nodes, std::move(cfg));
    // In this branch only peers are listed; this node's own answer is not added.
    return http::Response::JSON(200, "{\"peers\":" + mapResults(results) + "}");
  }

  // No peer certificate: the peers' main API is called without credentials
  // (a registered URL may be anyone's), so their session-gated local views
  // refuse and show up as errors. This node's own answer leads the list so
  // the view still shows something real.
  std::call_once(*warnNoPeerCert_, [&] {
    log::Warn(kNoPeerCertWarning, {log::Int("nodes", static_cast<int64_t>(nodes.size())),
                                   log::String("hint", kNoPeerCertHint)});
  });
  // For example "/api/v1/cluster/logs/local?tail=50" on each peer's main API.
  cfg.Path = std::string(kClusterPathBase) + std::string(localPath);
  std::vector<aggregator::PeerResult> results;
  {
    // The peers are fetched on a separate thread while the local view runs on this one. results,
    // nodes and cfg are captured by reference, so none of them may be read here until the join
    // below.
    std::jthread peers([&, ctx = req.Ctx()] { results = aggregator::FanOut(ctx, nodes, std::move(cfg)); });
    const auto start = std::chrono::steady_clock::now();
    http::Response own = (this->*local)(req);
    aggregator::PeerResult self;
    self.NodeID = LocalNodeID;
    // Measures only the local view, not the peers.
    self.Duration = std::chrono::steady_clock::now() - start;
    // Below 400 counts as success; otherwise the error text quotes the status and body. APIURL
    // stays empty for this entry.
    if (own.Status < 400) self.Body = std::move(own.Body);
    else self.Err = Error(fmt::format("local view returned HTTP {}: {}", own.Status, own.Body));
    // The join must come before results is touched, because the thread writes to it. The jthread's
    // destructor at the closing brace then has nothing left to wait for.
    platform::fiber::Blocking([&] { peers.join(); });  // parks a fiber, not its thread
    // This node's own answer leads the list.
    results.insert(results.begin(), std::move(self));
  }
  return http::Response::JSON(200, "{\"peers\":" + mapResults(results) + "}");
}

http::Response ClusterViews::MailQueue(http::Request& req) {
  return fanOut(req, "/mail-queue/local", &ClusterViews::MailQueueLocal);
}

http::Response ClusterViews::Logs(http::Request& req) {
  // A missing tail becomes "50". A present one, even if invalid, is forwarded unchanged, and each
  // node's parseTail clamps it.
  std::string tail = req.HasQuery("tail") ? req.Query("tail") : std::string(kDefaultTail);
  // Passed on as given, but escaped so that it stays one query value.
  return fanOut(req, "/logs/local?tail=" + queryEscape(tail), &ClusterViews::LogsLocal);
}

http::Response ClusterViews::MailQueueLocal(http::Request& req) {
  return http::Response::JSON(200,
                              json::Object{{"entries", nodeviews::MailQueue(req.Ctx())}, {"node_id", LocalNodeID}}.Encode());
}

http::Response ClusterViews::LogsLocal(http::Request& req) {
  int tail = parseTail(req.HasQuery("tail") ? req.Query("tail") : std::string(kDefaultTail));
  json::Writer w;
  w.BeginObject();
  w.Key("lines").BeginArray();
  // Each journal entry is already JSON text and is written unchanged.
  for (const auto& entry : nodeviews::JournalEntries(req.Ctx(), tail)) w.Raw(entry);
  w.EndArray();
  w.Key("node_id").String(LocalNodeID);
  w.EndObject();
  return http::Response::JSON(200, w.Take());
}

// There is no fan-out here: a blob is served only by the node that holds it.
http::Response ClusterViews::QuarantineBlob(http::Request& req) { return QuarantineBlobLocal(req); }

http::Response ClusterViews::QuarantineBlobLocal(http::Request& req) {
  auto path = nodeviews::BlobFile(QuarantineDir, req.Param("id"));
  // A malformed id is a 400. Any other lookup error is a 404 that names this node, so a caller can
  // tell which node lacked the file.
  if (!path && path.error().Is(nodeviews::kInvalidBlobID)) return http::ErrorJSON(400, "invalid id");
  if (!path)
    return http::Response::JSON(404, json::Object{{"error", path.error().Text()}, {"node_id", LocalNodeID}}.Encode());
  // The engine streams the file in 4096-byte chunks; it is never held whole.
  auto res = http::Response::File(200, *path, "message/rfc822");
  // Names the serving node, since a file body cannot carry node_id.
  res.Header.Set(kNodeIDHeader, LocalNodeID);
  return res;
}

}  // namespace orvane::handlers
