// Intake of a large DMARC report: Ingest of a generated gzip report (one
// INSERT per record, sent in pipelines), compared with the rate of plain
// single-row INSERTs, one round trip each, into the same table of the same
// database in the same run.
//   dmarc-ingest-bench DSN [records] [rounds]
// DSN: a server the benchmark may create a database on (superuser).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/database/migrate.hpp"
#include "internal/services/dmarc/repo.hpp"

using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "dmarc-ingest-bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A compact report (no indentation) so that 50,000 records stay below the
// 16 MiB cap after decompression.
std::string report(size_t records) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><feedback><report_metadata><org_name>bench.example</org_name>"
      "<email>dmarc@bench.example</email><report_id>bench-1</report_id><date_range><begin>1700000000</begin>"
      "<end>1700086399</end></date_range></report_metadata><policy_published><domain>example.com</domain>"
      "<p>quarantine</p></policy_published>";
  static const char* kDisp[] = {"none", "quarantine", "reject"};
  char buf[512];
  for (size_t i = 0; i < records; ++i) {
    std::snprintf(buf, sizeof buf,
                  "<record><row><source_ip>10.%zu.%zu.%zu</source_ip><count>%zu</count><policy_evaluated>"
                  "<disposition>%s</disposition><dkim>%s</dkim><spf>pass</spf></policy_evaluated></row>"
                  "<auth_results><dkim><domain>example.com</domain></dkim><spf><domain>mx.example.com</domain>"
                  "</spf></auth_results></record>",
                  (i >> 16) & 255, (i >> 8) & 255, i & 255, 1 + i % 17, kDisp[i % 3], i % 5 ? "pass" : "fail");
    x += buf;
  }
  return x + "</feedback>";
}

std::string gzip(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    die("deflateInit2");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) die("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string withDatabase(const std::string& dsn, const std::string& db) {
  if (dsn.find("://") != std::string::npos) die("give the DSN in keyword/value form");
  return dsn + " dbname=" + db;  // the last dbname wins
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) die("usage: dmarc-ingest-bench DSN [records] [rounds]");
  const std::string serverDSN = argv[1];
  const size_t records = argc > 2 ? std::stoul(argv[2]) : 50000;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  auto ctx = Context::Background();

  auto admin = database::Open(ctx, serverDSN);
  if (!admin) die(admin.error().Text());
  (void)(*admin)->Exec(ctx, "DROP DATABASE IF EXISTS orvane_dmarc_bench");
  if (auto r = (*admin)->Exec(ctx, "CREATE DATABASE orvane_dmarc_bench"); !r) die(r.error().Text());
  const std::string dsn = withDatabase(serverDSN, "orvane_dmarc_bench");
  if (auto st = database::Migrate(ctx, dsn); !st) die(st.error().Text());
  auto pool = database::Open(ctx, dsn);
  if (!pool) die(pool.error().Text());
  auto repo = dmarc::New(*pool);

  const std::string xml = report(records);
  const std::string gz = gzip(xml);
  std::printf("report: %zu records, %.1f MiB XML, %.2f MiB gzip\n", records, xml.size() / 1048576.0,
              gz.size() / 1048576.0);

  // Reading alone (unpack + parse), to separate it from the database cost.
  auto t0 = Clock::now();
  auto parsed = dmarc::Parse(gz);
  auto t1 = Clock::now();
  if (!parsed) die(parsed.error().Text());
  std::printf("unpack + parse only: %.3f s (%.0f records/s)\n", seconds(t0, t1), records / seconds(t0, t1));

  std::vector<double> ingest;
  for (int r = 0; r < rounds; ++r) {
    auto a = Clock::now();
    auto res = repo->Ingest(ctx, gz);
    auto b = Clock::now();
    if (res.Err) die(res.Err->Text());
    if (static_cast<size_t>(res.Stored) != records) die("stored " + std::to_string(res.Stored));
    ingest.push_back(records / seconds(a, b));
    std::printf("Ingest round %d: %.3f s, %.0f rows/s\n", r + 1, seconds(a, b), ingest.back());
  }

  // The same INSERT, one statement and one round trip per row, committed
  // one by one: what intake would cost without pipelines and batches.
  // Bounded by rows and by time, since each commit waits for a log flush.
  const auto rows = dmarc::rowsOf(*parsed);
  const std::string sql =
      "INSERT INTO dmarc_reports (report_id, org_name, reporter_email, domain, date_range_begin, "
      "date_range_end, source_ip, count, disposition, dkim_result, spf_result, dkim_domain, spf_domain, "
      "policy_published) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)";
  const size_t maxSingle = std::min<size_t>(rows.size(), 5000);
  constexpr double kSingleSeconds = 10;
  std::vector<double> plain;
  for (int r = 0; r < rounds; ++r) {
    auto a = Clock::now();
    size_t single = 0;
    for (size_t i = 0; i < maxSingle && (i % 100 != 0 || seconds(a, Clock::now()) < kSingleSeconds); ++i, ++single) {
      const auto& x = rows[i];
      auto res = (*pool)->Exec(ctx, sql,
                               {x.ReportID, x.OrgName, x.ReporterEmail, x.Domain, x.DateRangeBegin, x.DateRangeEnd,
                                x.SourceIP, x.Count, x.Disposition, x.DKIMResult, x.SPFResult, x.DKIMDomain,
                                x.SPFDomain, x.PolicyPublished});
      if (!res) die(res.error().Text());
    }
    auto b = Clock::now();
    plain.push_back(single / seconds(a, b));
    std::printf("single-row INSERT round %d: %zu rows in %.3f s, %.0f rows/s\n", r + 1, single, seconds(a, b),
                plain.back());
  }

  std::sort(ingest.begin(), ingest.end());
  std::sort(plain.begin(), plain.end());
  const double mi = ingest[ingest.size() / 2], mp = plain[plain.size() / 2];
  std::printf("\nmedian: Ingest %.0f rows/s, single-row INSERT %.0f rows/s, ratio %.2fx\n", mi, mp, mi / mp);

  pool->get()->Close();
  (void)(*admin)->Exec(ctx, "DROP DATABASE IF EXISTS orvane_dmarc_bench");
  return 0;
}
