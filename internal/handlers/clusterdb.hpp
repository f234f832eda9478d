#pragma once
// /cluster/database and /cluster/promote: the cluster's PostgreSQL as this
// node sees it (its role, the published primary, how far each replica is
// behind) and the promotion of this node's replica, the same operation as
// orvane-ctl promote. Both need an administrator session.
#include <chrono>
#include <memory>
#include <string>

#include "internal/database/database.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/cluster/cluster.hpp"

namespace orvane::handlers {

namespace http = platform::http;

// Body of POST /cluster/promote (optional).
struct promoteRequest {
  bool Force = false;
};
inline const auto kPromoteRequestFields = platform::json::Table<promoteRequest>{"promoteRequest", {
    {"force", &promoteRequest::Force},
}};
inline const auto& TableOf(const promoteRequest*) { return kPromoteRequestFields; }

// Values of "reason" in the 409 answers of POST /cluster/promote.
inline constexpr std::string_view kReasonNotAReplica = "not_a_replica";
inline constexpr std::string_view kReasonPrimaryAnswers = "primary_still_answers";

class ClusterDatabaseHandler {
 public:
  struct Deps {
    std::shared_ptr<cluster::Store> Store;  // the process's one registry
    std::shared_ptr<database::Pool> Pool;   // null without a database
    std::shared_ptr<audit::Repo> Audit;     // null without a database
    std::string APIURL;                     // ORVANE_API_URL: what a promotion publishes
    std::chrono::milliseconds ProbeTimeout = std::chrono::seconds(3);
  };
  explicit ClusterDatabaseHandler(Deps d) : d_(std::move(d)) {}

  // GET /cluster/database, POST /cluster/promote on g (the "/api/v1" group).
  void Register(http::Group& g);

  // 200 with replication::DatabaseStatus: role "unknown" (and "error") when
  // the database cannot be asked; 500 when the registry cannot be read.
  http::Response Database(http::Request& req);
  // Body {"force": bool}, optional. 200 {"former_primary",
  // "former_primary_answered", "primary_url"}; 400 undecodable body; 409
  // {"error","reason"} when not a replica or while the published primary
  // answers /healthz (unless forced); 503 without a database or a usable
  // ORVANE_API_URL; 500 when the promotion fails.
  http::Response Promote(http::Request& req);

 private:
  Deps d_;
};

}  // namespace orvane::handlers
