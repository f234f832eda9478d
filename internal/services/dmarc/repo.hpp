#pragma once
// DMARC aggregate reports: intake of whole reports (one dmarc_reports row
// per record), the list of stored rows and the per-domain summary.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/database/keyset.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/services/dmarc/record.hpp"
#include "internal/services/dmarc/report.hpp"

namespace orvane::dmarc {

// Rows per List call when the caller's limit is out of range, and the range.
inline constexpr int64_t kDefaultListLimit = 200;
inline constexpr int64_t kMaxListLimit = 500;
// Domains in Stats.ByDomain at most.
inline constexpr size_t kStatsDomains = 20;
// Rows sent to the server per pipeline during intake.
inline constexpr size_t kInsertBatch = 1000;

// limit when it lies in 1..500, else 200.
int64_t EffectiveLimit(int64_t limit);

// What Ingest did: the rows stored, and the error that stopped it. Rows
// stored before a failed insert stay stored.
struct Ingested {
  int64_t Stored = 0;
  std::optional<Error> Err;  // kParseError kind for unreadable reports
};

// A filtered page of the list. Empty texts and absent values do not filter.
struct ListQuery {
  std::string Domain{};  // trimmed and lower-cased, then exact
  // On the start of the reported period (date_range_begin): Since <= begin
  // < Until. Rows without a period do not match a bound.
  std::optional<platform::Time> Since{};
  std::optional<platform::Time> Until{};
  std::optional<database::Keyset> Before{};  // the previous page's last row (created_at, id)
  int64_t Limit = 0;                       // EffectiveLimit
};

struct RecordPage {
  std::vector<Record> Records;
  std::optional<database::Keyset> Next;  // the last row, when more follow
};

class Repo {
 public:
  virtual ~Repo() = default;
  // Unpacks and reads the report, then inserts one row per record in
  // document order, each its own statement. A report that cannot be read
  // stores nothing; a failed insert ends the intake with "insert record: <cause>",
  // the rows before it stored.
  virtual Ingested Ingest(const Context& ctx, std::string_view raw) = 0;
  // The newest rows (created_at descending), at most EffectiveLimit(limit);
  // domain is trimmed and lower-cased, and when not empty only its rows are
  // listed. Never null, possibly empty.
  virtual Result<std::vector<Record>> List(const Context& ctx, std::string_view domain, int64_t limit) = 0;
  // One page of the rows matching q, newest (created_at, id) first.
  virtual Result<RecordPage> ListPage(const Context& ctx, const ListQuery& q) = 0;
  virtual Result<dmarc::Stats> Stats(const Context& ctx) = 0;
};

class PGRepo final : public Repo {
 public:
  explicit PGRepo(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}

  Ingested Ingest(const Context& ctx, std::string_view raw) override;
  Result<std::vector<Record>> List(const Context& ctx, std::string_view domain, int64_t limit) override;
  Result<RecordPage> ListPage(const Context& ctx, const ListQuery& q) override;
  Result<dmarc::Stats> Stats(const Context& ctx) override;

 private:
  std::shared_ptr<database::Pool> pool_;
};

std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool);

}  // namespace orvane::dmarc
