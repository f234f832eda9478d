#pragma once
// Process-wide counters and duration histograms for the events the services
// count (regenerations, reloads, digest runs, DMARC intake, fan-out peer
// errors). Each series is an object of static storage duration with its
// family and its label values fixed in the code; it enrols itself in one
// list at start-up, and the metrics listener renders that list at scrape
// time. Counting touches only atomics: no lock, no allocation.
//
//   // a service's .cpp, at namespace scope:
//   metrics::Counter reloadsOk{metrics::kReloads, {{"service", "postfix"}, {"result", "ok"}}};
//   // where the event happens:
//   reloadsOk.Add();
//
// Kept light on purpose: services include it without any HTTP header.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace orvane::platform::metrics {

// Upper bounds of the duration buckets in seconds; the request duration
// histogram uses the same ones.
inline constexpr double kDurationBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
inline constexpr size_t kBucketCount = std::size(kDurationBuckets);

enum class Type { Counter, Histogram };

// A family: its name, help text and type. Series of one family may be
// defined in several files; they must name the same Family object.
struct Family {
  std::string_view Name;
  std::string_view Help;
  Type Kind = Type::Counter;
};

struct Label {
  std::string_view Name;
  std::string_view Value;
};

inline constexpr size_t kMaxLabels = 3;

// One series: a family and its label values. Not copyable: its address is
// its place in the list.
class Series {
 public:
  Series(const Series&) = delete;
  Series& operator=(const Series&) = delete;

  const Family& Of() const noexcept { return *family_; }
  size_t LabelCount() const noexcept { return labelCount_; }
  const Label& LabelAt(size_t i) const noexcept { return labels_[i]; }
  // The next enrolled series; null after the last.
  const Series* Next() const noexcept { return next_; }

 protected:
  // Enrols the series. More than kMaxLabels labels, or a family of another
  // type, is a programming error that stops the program at start-up.
  Series(const Family& family, Type type, std::initializer_list<Label> labels);
  ~Series() = default;

 private:
  const Family* family_;
  std::array<Label, kMaxLabels> labels_{};
  size_t labelCount_ = 0;
  const Series* next_ = nullptr;
};

// The first enrolled series (most recently enrolled first); null when none.
const Series* First() noexcept;

class Counter final : public Series {
 public:
  Counter(const Family& family, std::initializer_list<Label> labels = {}) : Series(family, Type::Counter, labels) {}
  void Add(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Histogram final : public Series {
 public:
  Histogram(const Family& family, std::initializer_list<Label> labels = {})
      : Series(family, Type::Histogram, labels) {}
  void Observe(std::chrono::nanoseconds d) noexcept;

  // A reading for the exposition: Buckets are cumulative (each includes
  // the ones below it) and never exceed Count.
  struct Reading {
    std::array<uint64_t, kBucketCount> Buckets{};
    uint64_t Count = 0;
    double SumSeconds = 0;
  };
  Reading Read() const noexcept;

 private:
  std::array<std::atomic<uint64_t>, kBucketCount + 1> buckets_{};  // the last one: above every bound
  std::atomic<uint64_t> count_{0}, sumNanos_{0};
};

// Times one run and, when the scope ends, counts it as ok when Succeeded()
// was called, else as error (an early return or an exception).
class TimedRun {
 public:
  TimedRun(Counter& ok, Counter& error, Histogram& seconds) noexcept
      : ok_(ok), error_(error), seconds_(seconds), start_(std::chrono::steady_clock::now()) {}
  ~TimedRun() {
    seconds_.Observe(std::chrono::steady_clock::now() - start_);
    (succeeded_ ? ok_ : error_).Add();
  }
  TimedRun(const TimedRun&) = delete;
  TimedRun& operator=(const TimedRun&) = delete;
  void Succeeded() noexcept { succeeded_ = true; }

 private:
  Counter &ok_, &error_;
  Histogram& seconds_;
  std::chrono::steady_clock::time_point start_;
  bool succeeded_ = false;
};

// Counts a result in ok or error; returns ok, for use in a condition.
inline bool CountResult(bool ok, Counter& okCount, Counter& errorCount) noexcept {
  (ok ? okCount : errorCount).Add();
  return ok;
}

// -- The families of this program -------------------------------------------

inline constexpr Family kRegenerations{"orvane_regenerations_total",
                                       "Full regenerations of a generator's files, by generator and result."};
inline constexpr Family kRegenerationSeconds{"orvane_regeneration_duration_seconds",
                                             "Duration of full regenerations, by generator.", Type::Histogram};
inline constexpr Family kReloads{"orvane_service_reloads_total",
                                 "Reloads (and restarts) of Postfix and Rspamd, by service and result."};
inline constexpr Family kDigestRuns{"orvane_digest_runs_total",
                                    "Quarantine digest runs of this process, by result."};
inline constexpr Family kDigestRunSeconds{"orvane_digest_run_duration_seconds",
                                          "Duration of the quarantine digest runs of this process.", Type::Histogram};
inline constexpr Family kDigestMails{"orvane_digest_mails_total",
                                     "Digest mails of this process's runs, by result (sent, failed)."};
inline constexpr Family kDMARCReports{"orvane_dmarc_reports_total",
                                      "DMARC aggregate reports taken in, by result (stored, unreadable, failed)."};
inline constexpr Family kDMARCRows{"orvane_dmarc_rows_stored_total", "DMARC report rows stored."};
inline constexpr Family kFanOutPeerErrors{
    "orvane_fanout_peer_errors_total",
    "Peers of a cluster view that did not answer or answered an error, by view."};

}  // namespace orvane::platform::metrics
