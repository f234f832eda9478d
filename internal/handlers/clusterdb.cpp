/*
 * Serves this node's view of the cluster database and the promotion of its replica. Database loads
 * the registry and hands its nodes, the pool and the API URL to replication::ReadStatus. Promote
 * decodes an optional body, checks the pool and then the API URL, and runs replication::Promote.
 * It maps the two known refusals to 409 answers carrying a stable "reason" next to the error text,
 * and turns any other failure into a logged 500. A success is logged and, when an audit repo
 * exists, audited.
 */
#include "internal/handlers/clusterdb.hpp"

#include <vector>

#include "internal/handlers/actor.hpp"
#include "internal/handlers/health.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/proxy/primary.hpp"
#include "internal/services/replication/promote.hpp"
#include "internal/services/replication/status.hpp"

namespace orvane::handlers {

namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
namespace log = platform::log;

// pg_promote waits up to a minute, then the server has to leave recovery.
constexpr auto kPromoteTimeout = 90s;
// Caps the promote body, which carries only the force flag.
constexpr size_t kPromoteMaxBody = 4096;

// Sends the human text as "error" and a stable code from clusterdb.hpp as "reason", so callers can
// branch without parsing the text.
http::Response refusal(int status, std::string_view reason, std::string_view text) {
  return http::Response::JSON(status, json::Object{{"error", text}, {"reason", reason}}.Encode());
}

}  // namespace

void ClusterDatabaseHandler::Register(http::Group& g) {
  g.GET("/cluster/database", [this](http::Request& r) { return Database(r); });
  // Promote replaces the group's defaults with the body cap and the 90-second deadline above.
  g.POST("/cluster/promote", [this](http::Request& r) { return Promote(r); },
         {.MaxBody = kPromoteMaxBody, .Timeout = kPromoteTimeout});
}

http::Response ClusterDatabaseHandler::Database(http::Request& req) {
  auto st = d_.Store->Load();
  if (!st) return http::ErrorJSON(500, st.error().Text());
  // A registry without a node list passes an empty vector, so ReadStatus always receives a list.
  const auto nodes = st->Nodes ? *st->Nodes : std::vector<cluster::Node>{};
  auto status = replication::ReadStatus(req.Ctx(), d_.Pool.get(), nodes,
                                        {.APIURL = d_.APIURL, .LocalNodeID = st->LocalNodeID});
  return http::Response::JSON(200, json::Encode(status));
}

http::Response ClusterDatabaseHandler::Promote(http::Request& req) {
  promoteRequest in;
  // An empty body leaves Force false; only a non-empty body has to decode, and failing that it is
  // a 400 even when there is no database, since decoding comes first.
  if (!req.Body().empty()) {
    auto decoded = json::Decode<promoteRequest>(req.Body());
    if (!decoded) return http::ErrorJSON(400, decoded.error().Text());
    in = *decoded;
  }
  if (!d_.Pool) return dbUnavailable(req);
  // The promotion publishes this URL as the new primary, so it must be set and pass
  // proxy::CheckAPIURL before anything is changed.
  if (d_.APIURL.empty()) return http::ErrorJSON(503, "this node's API URL is unknown: set ORVANE_API_URL");
  if (auto ok = proxy::CheckAPIURL(d_.APIURL); !ok) return http::ErrorJSON(503, ok.error().Text());

  auto done = replication::Promote(req.Ctx(), *d_.Pool,
                                   {.APIURL = d_.APIURL, .Force = in.Force, .ProbeTimeout = d_.ProbeTimeout});
  if (!done) {
    const auto& err = done.error();
    if (err.Is(replication::kNotAReplica)) return refusal(409, kReasonNotAReplica, err.Text());
    if (err.Is(replication::kPrimaryStillAnswers)) {
      return refusal(409, kReasonPrimaryAnswers,
                     err.Text() + "; stop it first, or promote with force if its database is lost");
    }
    // Only failures other than the two refusals above are logged as errors.
    log::Error("promote failed", {log::Err(err)});
    return http::ErrorJSON(500, err.Text());
  }
  log::Info("promoted this node's database to the primary",
            {log::String("api_url", d_.APIURL), log::String("former_primary", done->Previous)});
  // The audit target is this node's API URL, the newly published primary.
  if (d_.Audit) {
    writeAudit(*d_.Audit, req, "cluster.promote", d_.APIURL,
               audit::MustMarshalDetail(json::Object{{"force", in.Force}, {"former_primary", done->Previous}}));
  }
  // former_primary_answered reports whether PreviousAnswered holds a value at all, not what that
  // value is.
  return http::Response::JSON(200, json::Object{
                                       {"former_primary", done->Previous},
                                       {"former_primary_answered", done->PreviousAnswered.has_value()},
                                       {"primary_url", d_.APIURL},
                                   }.Encode());
}

}  // namespace orvane::handlers
