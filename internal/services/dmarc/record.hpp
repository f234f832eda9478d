#pragma once
// The records of the DMARC package: one stored report row, and the summary
// per domain. Each has one field table; the row's table also gives the
// repository its column lists.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/json/record.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::dmarc {

namespace json = platform::json;

// One row of dmarc_reports: one record of a report, with the report-level
// values repeated.
struct Record {
  int64_t ID = 0;
  std::string ReportID;
  std::string OrgName;
  std::string ReporterEmail;
  std::string Domain;
  platform::Time DateRangeBegin;  // the zero time when the report had no usable value
  platform::Time DateRangeEnd;
  std::string SourceIP;
  int64_t Count = 0;
  std::string Disposition;
  std::string DKIMResult;
  std::string SPFResult;
  std::string DKIMDomain;
  std::string SPFDomain;
  std::string PolicyPublished;
  platform::Time CreatedAt;
};

inline const auto kRecordFields = json::Table<Record>{"Record", {
    {"id", &Record::ID, "id", json::ReadOnly},
    {"report_id", &Record::ReportID, "report_id"},
    {"org_name", &Record::OrgName, "org_name"},
    {"reporter_email", &Record::ReporterEmail, "reporter_email"},
    {"domain", &Record::Domain, "domain"},
    {"date_range_begin", &Record::DateRangeBegin, "date_range_begin"},
    {"date_range_end", &Record::DateRangeEnd, "date_range_end"},
    {"source_ip", &Record::SourceIP, "source_ip"},
    {"count", &Record::Count, "count"},
    {"disposition", &Record::Disposition, "disposition"},
    {"dkim_result", &Record::DKIMResult, "dkim_result"},
    {"spf_result", &Record::SPFResult, "spf_result"},
    {"dkim_domain", &Record::DKIMDomain, "dkim_domain"},
    {"spf_domain", &Record::SPFDomain, "spf_domain"},
    {"policy_published", &Record::PolicyPublished, "policy_published"},
    {"created_at", &Record::CreatedAt, "created_at", json::ReadOnly},
}};
inline const auto& TableOf(const Record*) { return kRecordFields; }

// The summary of one domain. pass + fail = total_mails.
struct DomainStats {
  std::string Domain;
  int64_t TotalMails = 0;
  int64_t Pass = 0;
  int64_t Fail = 0;
  int64_t Quarantine = 0;
  int64_t Reject = 0;
};

inline const auto kDomainStatsFields = json::Table<DomainStats>{"DomainStats", {
    {"domain", &DomainStats::Domain},
    {"total_mails", &DomainStats::TotalMails},
    {"pass", &DomainStats::Pass},
    {"fail", &DomainStats::Fail},
    {"quarantine", &DomainStats::Quarantine},
    {"reject", &DomainStats::Reject},
}};
inline const auto& TableOf(const DomainStats*) { return kDomainStatsFields; }

struct Stats {
  int64_t TotalReports = 0;  // distinct report ids over all rows
  int64_t TotalMails = 0;    // over the domains in ByDomain only
  std::optional<std::vector<DomainStats>> ByDomain;  // null when nothing is stored
};

inline const auto kStatsFields = json::Table<Stats>{"Stats", {
    {"total_reports", &Stats::TotalReports},
    {"total_mails", &Stats::TotalMails},
    {"by_domain", &Stats::ByDomain},
}};
inline const auto& TableOf(const Stats*) { return kStatsFields; }

}  // namespace orvane::dmarc
