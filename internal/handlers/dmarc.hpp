#pragma once
// /dmarc: intake of DMARC aggregate reports, the stored rows and the
// per-domain summary, for administrators.
#include <memory>

#include "internal/platform/http/http.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/dmarc/repo.hpp"

namespace orvane::handlers {

namespace http = platform::http;

class DMARCHandler {
 public:
  // audit may be empty: no entry is written then.
  DMARCHandler(std::shared_ptr<dmarc::Repo> repo, std::shared_ptr<audit::Repo> audit)
      : repo_(std::move(repo)), audit_(std::move(audit)) {}

  // GET /dmarc/reports, GET /dmarc/stats and POST /dmarc/ingest (body up to
  // 16 MiB) on g (the "/api/v1" group).
  void Register(http::Group& g);

  // 200 {"records": [...]}; query "limit" (default 200) and "domain". With
  // any of "since", "until" or "before" the paged form: 200 {"next":
  // "<cursor>", "records": [...]} ("next" only when more follow); 400 for a
  // value it cannot use.
  http::Response List(http::Request& req);
  // 200 with the Stats object.
  http::Response Stats(http::Request& req);
  // 202 {"records_stored": n}; 400 "empty body"; 400 (unreadable report) or
  // 500 (database) with "error" and "records_stored".
  http::Response Ingest(http::Request& req);

 private:
  http::Response listPage(http::Request& req, int64_t limit);

  std::shared_ptr<dmarc::Repo> repo_;
  std::shared_ptr<audit::Repo> audit_;
};

}  // namespace orvane::handlers
