#include "internal/services/dmarc/repo.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/records.hpp"
#include "internal/platform/fiber/fiber.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/dmarc/counters.hpp"

namespace orvane::dmarc {

namespace {

// The 14 columns a report fills, as $1..$14, in the record's order.
const std::string& insertSQL() {
  static const std::string sql = [] {
    const auto& cols = kRecordFields.WritableColumns();
    std::string names, values;
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i > 0) names += ", ", values += ", ";
      names += cols[i];
      values += "$" + std::to_string(i + 1);
    }
    return "INSERT INTO dmarc_reports (" + names + ") VALUES (" + values + ")";
  }();
  return sql;
}

// The record's columns in its order; a missing date range reads as the
// epoch.
const std::string& selectList() {
  static const std::string sql = [] {
    std::string out;
    for (const auto& c : kRecordFields.Columns()) {
      if (!out.empty()) out += ", ";
      if (c == "date_range_begin" || c == "date_range_end")
        out += "COALESCE(" + c + ", 'epoch'::timestamptz) AS " + c;
      else
        out += c;
    }
    return out;
  }();
  return sql;
}

// created_at decides the order; id only breaks ties between rows stored
// within the same microsecond.
const std::string& listAllSQL() {
  static const std::string sql =
      "SELECT " + selectList() + " FROM dmarc_reports ORDER BY created_at DESC, id DESC LIMIT $1";
  return sql;
}
const std::string& listDomainSQL() {
  static const std::string sql = "SELECT " + selectList() +
                                 " FROM dmarc_reports WHERE domain = $1 ORDER BY created_at DESC, id DESC LIMIT $2";
  return sql;
}

// Per domain; the comparisons are exact, so "PASS" is not a pass. Ties in
// the total are broken by name so that the cut at 20 is stable.
constexpr std::string_view kDomainStatsSQL = R"(
SELECT domain,
       SUM(count) AS total_mails,
       COALESCE(SUM(count) FILTER (WHERE dkim_result = 'pass' OR spf_result = 'pass'), 0) AS pass,
       COALESCE(SUM(count) FILTER (WHERE dkim_result <> 'pass' AND spf_result <> 'pass'), 0) AS fail,
       COALESCE(SUM(count) FILTER (WHERE disposition = 'quarantine'), 0) AS quarantine,
       COALESCE(SUM(count) FILTER (WHERE disposition = 'reject'), 0) AS reject
FROM dmarc_reports
GROUP BY domain
ORDER BY total_mails DESC NULLS LAST, domain
LIMIT $1)";

constexpr std::string_view kTotalReportsSQL = "SELECT COUNT(DISTINCT report_id) FROM dmarc_reports";

database::Params params(const Record& r) {
  database::Params args;
  for (auto& p : kRecordFields.Params(r)) args.AddParam(std::move(p));
  return args;
}

}  // namespace

int64_t EffectiveLimit(int64_t limit) {
  return limit >= 1 && limit <= kMaxListLimit ? limit : kDefaultListLimit;
}

std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool) {
  return std::make_shared<PGRepo>(std::move(pool));
}

Ingested PGRepo::Ingest(const Context& ctx, std::string_view raw) {
  Ingested out;
  const counters::Intake counted(out);
  // Inflating and parsing up to megabytes of XML: the blocking pool's work
  // on a fiber.
  auto report = platform::fiber::Blocking([&] { return Parse(raw); });
  if (!report) {
    out.Err = report.error();
    return out;
  }
  const auto rows = rowsOf(*report);
  // One INSERT per row, sent in pipelines of kInsertBatch rows so that a
  // large report costs a few round trips instead of one per row. Each
  // pipeline is one transaction, so the server flushes its log once per
  // batch rather than once per row. A batch that fails is rolled back as a
  // whole and then redone row by row, each row committed on its own, which
  // stops exactly at the failing row with the rows before it stored.
  static const std::string kBegin = "BEGIN", kCommit = "COMMIT";
  std::vector<database::Statement> batch;
  batch.reserve(std::min(rows.size(), kInsertBatch) + 2);
  for (size_t start = 0; start < rows.size(); start += kInsertBatch) {
    const size_t end = std::min(rows.size(), start + kInsertBatch);
    const size_t n = end - start;
    batch.clear();
    batch.push_back({kBegin, {}});
    for (size_t i = start; i < end; ++i) batch.push_back({insertSQL(), params(rows[i])});
    batch.push_back({kCommit, {}});
    auto res = pool_->Pipeline(ctx, batch);
    if (!res) {
      out.Err = res.error().Wrap("insert record");
      return out;
    }
    if (!res->FailedAt) {
      out.Stored += static_cast<int64_t>(n);
      continue;
    }
    // A failure of BEGIN or COMMIT names no row, and after a lost COMMIT
    // the batch may be stored: no redo then.
    if (*res->FailedAt == 0 || *res->FailedAt == n + 1) {
      out.Err = res->Err.Wrap("insert record");
      return out;
    }
    auto redo = pool_->Pipeline(ctx, std::span(batch).subspan(1, n));
    if (!redo) {
      out.Err = redo.error().Wrap("insert record");
      return out;
    }
    if (redo->FailedAt) {
      out.Stored += static_cast<int64_t>(*redo->FailedAt);
      out.Err = redo->Err.Wrap("insert record");
      return out;
    }
    out.Stored += static_cast<int64_t>(n);  // the failure did not recur
  }
  return out;
}

Result<std::vector<Record>> PGRepo::List(const Context& ctx, std::string_view domain, int64_t limit) {
  const int64_t n = EffectiveLimit(limit);
  const std::string d = LowerASCII(TrimSpace(domain));
  return database::ScanRecords<Record>(d.empty() ? pool_->Query(ctx, listAllSQL(), {n})
                                                : pool_->Query(ctx, listDomainSQL(), {d, n}));
}

Result<RecordPage> PGRepo::ListPage(const Context& ctx, const ListQuery& q) {
  const int64_t limit = EffectiveLimit(q.Limit);
  database::FilteredList list("SELECT " + selectList() + " FROM dmarc_reports", "created_at", "id");
  if (const std::string d = LowerASCII(TrimSpace(q.Domain)); !d.empty()) list.Where("domain = ?", d);
  if (q.Since) list.Where("date_range_begin >= ?::timestamptz", *q.Since);
  if (q.Until) list.Where("date_range_begin < ?::timestamptz", *q.Until);
  list.After(q.Before);
  // One row more than the page tells whether another page follows.
  const std::string sql = list.SQL(limit + 1);
  auto records = database::ScanRecords<Record>(pool_->Query(ctx, sql, list.Args()));
  if (!records) return Fail(records.error());
  RecordPage page;
  page.Records = std::move(*records);
  if (static_cast<int64_t>(page.Records.size()) > limit) {
    page.Records.resize(static_cast<size_t>(limit));
    page.Next = database::Keyset{.At = page.Records.back().CreatedAt, .ID = page.Records.back().ID};
  }
  return page;
}

Result<dmarc::Stats> PGRepo::Stats(const Context& ctx) {
  dmarc::Stats out;
  auto total = pool_->QueryRow(ctx, kTotalReportsSQL);
  if (!total) return Fail(total.error());
  out.TotalReports = total->Int64(0);
  auto rows = pool_->Query(ctx, kDomainStatsSQL, {static_cast<int64_t>(kStatsDomains)});
  if (!rows) return Fail(rows.error());
  if (rows->Empty()) return out;
  out.ByDomain.emplace();
  for (const auto& row : *rows) {
    DomainStats s;
    s.Domain = std::string(row.Text(0));
    s.TotalMails = row.Int64(1);
    s.Pass = row.Int64(2);
    s.Fail = row.Int64(3);
    s.Quarantine = row.Int64(4);
    s.Reject = row.Int64(5);
    out.TotalMails += s.TotalMails;
    out.ByDomain->push_back(std::move(s));
  }
  return out;
}

}  // namespace orvane::dmarc
