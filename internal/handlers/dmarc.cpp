/*
 * Serves administrators the stored DMARC aggregate reports. List uses the repository's simple
 * listing, unless since, until or before is present; then listPage checks each parameter and
 * returns an opaque cursor for the next page. Stats passes the repository's summary through.
 * Ingest hands the raw body to the repository and reports how many records were stored, also when
 * it fails part way.
 */
#include "internal/handlers/dmarc.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include "internal/handlers/actor.hpp"
#include "internal/handlers/ids.hpp"
#include "internal/handlers/paging.hpp"
#include "internal/platform/json/object.hpp"

namespace orvane::handlers {

namespace json = platform::json;

void DMARCHandler::Register(http::Group& g) {
  g.GET("/dmarc/reports", [this](http::Request& r) { return List(r); });
  g.GET("/dmarc/stats", [this](http::Request& r) { return Stats(r); });
  // Larger bodies are refused with 413 before the handler runs. A large
  // report takes minutes of inserts, longer than the usual request deadline.
  g.POST("/dmarc/ingest", [this](http::Request& r) { return Ingest(r); },
         http::RouteOptions{.MaxBody = dmarc::kMaxReportBytes, .Timeout = std::chrono::minutes(10)});
}

http::Response DMARCHandler::List(http::Request& req) {
  // A limit that is not a number counts as 0, which the repository turns
  // into the default.
  int64_t limit = dmarc::kDefaultListLimit;
  // For example limit=abc or limit=1.5 both give 0, while a missing limit keeps kDefaultListLimit.
  if (req.HasQuery("limit")) limit = parseInt64(req.Query("limit")).value_or(0);
  // The paged form reuses the limit parsed here. It reads domain through textParam rather than the
  // raw query.
  if (hasAnyQuery(req, {"since", "until", "before"})) return listPage(req, limit);
  auto list = repo_->List(req.Ctx(), req.Query("domain"), limit);
  if (!list) return http::ErrorJSON(500, list.error().Text());
  return http::Response::JSON(200, json::Object{{"records", *list}}.Encode());
}

http::Response DMARCHandler::listPage(http::Request& req, int64_t limit) {
  dmarc::ListQuery q{.Limit = limit};
  auto domain = textParam(req, "domain");
  // Each parameter is checked before the query is built, so the first unusable one answers with
  // its own error response and no database call is made.
  if (!domain) return std::move(domain.error());
  auto since = timeParam(req, "since");
  if (!since) return std::move(since.error());
  auto until = timeParam(req, "until");
  if (!until) return std::move(until.error());
  auto before = beforeParam(req, kDMARCCursor);
  if (!before) return std::move(before.error());
  q.Domain = std::move(*domain);
  q.Since = *since;
  q.Until = *until;
  q.Before = *before;
  auto page = repo_->ListPage(req.Ctx(), q);
  if (!page) return http::ErrorJSON(500, page.error().Text());
  json::Object out{{"records", page->Records}};
  // next is set only when the repository reports another page, encoded under the same kDMARCCursor
  // tag that beforeParam reads.
  if (page->Next) out.Set("next", encodeCursor(kDMARCCursor, *page->Next));
  return http::Response::JSON(200, out.Encode());
}

http::Response DMARCHandler::Stats(http::Request& req) {
  auto s = repo_->Stats(req.Ctx());
  if (!s) return http::ErrorJSON(500, s.error().Text());
  return http::Response::JSON(200, json::Encode(*s));
}

http::Response DMARCHandler::Ingest(http::Request& req) {
  std::string_view body = req.Body();
  // The route's MaxBody already refuses larger bodies. This cut keeps the repository from ever
  // seeing more than kMaxReportBytes.
  if (body.size() > dmarc::kMaxReportBytes) body = body.substr(0, dmarc::kMaxReportBytes);
  if (body.empty()) return http::ErrorJSON(400, "empty body");
  auto res = repo_->Ingest(req.Ctx(), body);
  if (res.Err) {
    // Only a parse error is the sender's fault. Both answers still carry records_stored, so the
    // sender learns how many rows were kept before the failure.
    const int status = res.Err->Is(dmarc::kParseError) ? 400 : 500;
    return http::Response::JSON(
        status, json::Object{{"error", res.Err->Text()}, {"records_stored", res.Stored}}.Encode());
  }
  // Audited only on full success, with the stored count as the entry's target.
  if (audit_) {
    writeAudit(*audit_, req, "dmarc.ingest", std::to_string(res.Stored),
               audit::MustMarshalDetail(json::Object{{"records", res.Stored}}));
  }
  return http::Response::JSON(202, json::Object{{"records_stored", res.Stored}}.Encode());
}

}  // namespace orvane::handlers
