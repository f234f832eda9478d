// orvane-scheduler: sends the quarantine digest once a day at mail_config's
// digest_send_time (UTC). One loop on a ticker; a database that is not
// reachable yet is retried on every tick. Beside it, a second thread removes
// quarantined messages past their retention at start and then hourly.
// Serves no port.
//
// ORVANE_SCHEDULER_TICK sets the ticker's period as a duration text ("60s",
// "500ms"); unset, empty, unreadable or not positive means 60 seconds. Only
// tests change it.
#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/progargs.hpp"
#include "internal/platform/sdnotify.hpp"
#include "internal/platform/timefmt/time.hpp"
#include "internal/services/digest/digest.hpp"
#include "internal/services/mailconfig/config.hpp"
#include "internal/services/quarantine/repo.hpp"

#ifndef ORVANE_VERSION
#define ORVANE_VERSION "0.1.0"
#endif

namespace {

using namespace std::chrono_literals;
using namespace orvane;
namespace log = platform::log;
using platform::Time;
using Steady = std::chrono::steady_clock;

constexpr const char* kVersion = ORVANE_VERSION;
constexpr std::string_view kHelp =
    "Usage: orvane-scheduler [--help | --version]\n"
    "\n"
    "Sends the quarantine digest mails of the Orvane mail gateway at the send time of\n"
    "the mail configuration: a loop that looks once a minute whether a run is due.\n"
    "Beside it, quarantined messages past their retention are removed hourly.\n"
    "Runs in the foreground until SIGTERM or SIGINT. Settings come from the\n"
    "environment (the package reads /etc/default/orvane); unset or empty means the\n"
    "default in brackets:\n"
    "\n"
    "  ORVANE_DB_URL          PostgreSQL connection string [/etc/orvane/db.conf, else\n"
    "                         host=/var/run/postgresql dbname=orvane sslmode=disable]\n"
    "  ORVANE_PORTAL_BASE     base URL of the links in the digest mails [http://127.0.0.1]\n"
    "  ORVANE_SCHEDULER_TICK  period of the loop [60s]\n"
    "  ORVANE_QUARANTINE_RETENTION_DAYS\n"
    "                         quarantined messages older than this many days are\n"
    "                         removed, at start and then hourly; 0 keeps them [30]\n"
    "\n"
    "Under systemd (Type=notify) it reports READY=1 once its first database contact\n"
    "succeeded or was given up.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n";

constexpr auto kOpenTimeout = 5s;
constexpr auto kDefaultTick = 60s;

Steady::duration tickPeriod() {
  const char* v = std::getenv("ORVANE_SCHEDULER_TICK");
  if (!v || !*v) return kDefaultTick;
  auto d = digest::ParseInterval(v);
  if (!d || d->count() <= 0) return kDefaultTick;
  return std::chrono::duration_cast<Steady::duration>(*d);
}

// Days of quarantine retention: a whole number, 0 for no limit. Unset or
// empty gives the default, and so does anything else, with a warning naming
// it.
int64_t retentionDays() {
  constexpr const char* kName = "ORVANE_QUARANTINE_RETENTION_DAYS";
  const char* v = std::getenv(kName);
  if (!v || !*v) return quarantine::kDefaultRetentionDays;
  const std::string_view text(v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n < 0 || n > quarantine::kMaxRetentionDays) {
    log::Warn("invalid number setting, using the default", {log::String("name", kName), log::String("value", v)});
    return quarantine::kDefaultRetentionDays;
  }
  return n;
}

void notifyManager(std::string_view state) {
  if (auto st = sdnotify::Notify(state); !st) {
    log::Warn("service manager notification failed", {log::Err(st.error())});
  }
}

Result<std::shared_ptr<database::Pool>> openPool(const Context& parent) {
  auto ctx = Context::WithTimeout(parent, kOpenTimeout);
  CancelGuard done(ctx);
  return database::Open(ctx, database::ConnStringFromEnv());
}

// Retention passes at start and then every kRetentionEvery until stop, on a
// pool of its own; while the database is unreachable it is tried again every
// retry period.
void runRetention(const Context& stop, int64_t days, Steady::duration retry) {
  if (days == 0) return;  // kept forever
  std::shared_ptr<database::Pool> pool;
  for (;;) {
    Steady::duration wait = quarantine::kRetentionEvery;
    if (!pool) {
      if (auto p = openPool(stop); p) {
        pool = *p;
      } else {
        // The loop reports an unreachable database already.
        log::Debug("scheduler: retention waits for the DB", {log::Err(p.error())});
        wait = retry;
      }
    }
    if (pool) {
      quarantine::PGRepo repo(pool);
      quarantine::RunRetentionPass(stop, repo, days);
    }
    if (stop.WaitFor(wait)) break;
  }
  if (pool) pool->Close();
}

class Loop {
 public:
  Loop(Context sig, std::shared_ptr<database::Pool> pool, std::string portalBase)
      : sig_(std::move(sig)), pool_(std::move(pool)), portalBase_(std::move(portalBase)) {}

  // One tick with reference time t.
  void Tick(const Time& t) {
    if (!pool_) {
      auto p = openPool(sig_);
      if (!p) {
        log::Debug("scheduler: DB still unavailable", {log::Err(p.error())});
        return;
      }
      pool_ = *p;
      log::Info("scheduler: DB connection established");
    }
    auto cfg = mailconfig::PGRepo(pool_).Get(sig_);
    if (!cfg) {
      log::Debug("scheduler: mail_config read failed", {log::Err(cfg.error())});
      return;
    }
    if (!digest::ShouldFire(t, cfg->DigestEnabled, cfg->DigestSendTime, lastFire_)) return;

    digest::Runner runner{.Pool = pool_, .PortalBase = portalBase_, .From = {}, .SendmailBin = {}, .Now = {}};
    auto ctx = Context::WithTimeout(sig_, digest::kRunTimeout);
    CancelGuard done(ctx);
    auto res = runner.Emit(ctx);
    lastFire_ = t;  // a failed run is not retried before the next matching minute
    if (res.Err) {
      log::Warn("scheduler: digest emit failed", {log::Err(*res.Err)});
      return;
    }
    log::Info("scheduler: digest run complete",
              {log::Int("recipients", res.Stats.Recipients), log::Int("mails", res.Stats.Mails),
               log::Int("entries", res.Stats.Entries)});
  }

  void Close() {
    if (pool_) pool_->Close();
  }

 private:
  Context sig_;
  std::shared_ptr<database::Pool> pool_;
  std::string portalBase_;
  Time lastFire_;  // the zero time until a run has started
};

}  // namespace

int main(int argc, char** argv) {
  if (auto code = HandleProgramArgs(argc, argv, "orvane-scheduler", kVersion, kHelp)) return *code;

  // Signals are taken by one waiting thread; block them everywhere else
  // before any thread exists.
  const sigset_t sigs = BlockStopSignals();

  const Context sig = Context::WithCancel(Context::Background());
  std::thread([sigs, sig] {
    int n = 0;
    sigwait(&sigs, &n);
    sig.Cancel();
  }).detach();  // parked in sigwait until a signal or the end of the process

  log::Info("orvane-scheduler started", {log::String("version", kVersion)});
  const int64_t retention = retentionDays();

  std::shared_ptr<database::Pool> pool;
  if (auto p = openPool(sig); p) {
    pool = *p;
  } else {
    log::Warn("scheduler: DB unavailable on startup \xE2\x80\x94 retrying on each tick", {log::Err(p.error())});
  }
  Loop loop(sig, std::move(pool), EnvOr("ORVANE_PORTAL_BASE", digest::kDefaultPortalBase));
  // With Type=notify the start is done once the first database contact
  // succeeded or was given up (later ticks retry it).
  notifyManager("READY=1");


  // A fixed-rate ticker: ticks at start + k * period; while a tick is being
  // handled one later tick is kept (with its own time) and the rest are
  // dropped, so a long run only delays the ticks after it.
  const auto period = tickPeriod();
  std::thread retentionThread([&sig, retention, period] { runRetention(sig, retention, period); });
  const auto steadyStart = Steady::now();
  const Time wallStart = Time::Now();
  auto stamp = [&](int64_t k) {
    return wallStart.Add(std::chrono::duration_cast<Time::Duration>(period * k));
  };
  int64_t k = 1;
  std::optional<int64_t> resumeAt;
  while (true) {
    auto wait = std::max(Steady::duration::zero(), steadyStart + period * k - Steady::now());
    if (sig.WaitFor(wait)) break;
    loop.Tick(stamp(k));
    k = std::max(resumeAt.value_or(k + 1), k + 1);
    resumeAt.reset();
    auto now = Steady::now();
    if (steadyStart + period * k <= now) {
      // Tick k came while this one was handled: it is kept; the next after
      // it is the first one due after now.
      resumeAt = (now - steadyStart) / period + 1;
    }
  }

  log::Info("orvane-scheduler stopping");
  notifyManager("STOPPING=1");
  retentionThread.join();  // its statements end with sig
  loop.Close();
  return 0;
}
