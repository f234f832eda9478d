// Cost of one digest run (Runner::Emit): R recipients with E held messages
// each, every one due, a stand-in sendmail that only reads its input.
//   digest-emit-bench <sendmail> [recipients] [entries]   (database: $ORVANE_DB_URL)
// Prints the figures of a full run, of a run in which nobody is due, and of
// a second full run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/database/database.hpp"
#include "internal/database/migrate.hpp"
#include "internal/services/digest/digest.hpp"

namespace {

using namespace orvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Prints the step and the error, then ends the process with status 1.
[[noreturn]] void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.Text().c_str());
  std::exit(1);
}

// When a statement fails, it is named by its first 40 characters of SQL.
void exec(database::Pool& pool, std::string_view sql, const database::Params& args = {}) {
  if (auto r = pool.Exec(Context::Background(), sql, args); !r) die(std::string(sql.substr(0, 40)), r.error());
}

// Dies if the run reported an error. Otherwise it prints mail throughput and token rate when any
// mail went out, or the cost per recipient checked when none did.
void report(const char* label, const digest::EmitResult& r, Clock::duration took, int64_t tokens) {
  double secs = std::chrono::duration<double>(took).count();
  if (r.Err) die(label, *r.Err);
  std::printf("%-26s %6.2f s  recipients %lld, mails %lld, entries %lld", label, secs,
              static_cast<long long>(r.Stats.Recipients), static_cast<long long>(r.Stats.Mails),
              static_cast<long long>(r.Stats.Entries));
  if (r.Stats.Mails > 0) {
    std::printf("  | %.0f mails/s, %.2f ms per mail, %lld tokens stored (%.0f/s)", r.Stats.Mails / secs,
                secs * 1000 / static_cast<double>(r.Stats.Mails), static_cast<long long>(tokens), tokens / secs);
  } else {
    // This branch divides by Recipients, and the idle run reaches it with recipients from the full
    // data set.
    std::printf("  | %.3f ms per recipient checked", secs * 1000 / static_cast<double>(r.Stats.Recipients));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: digest-emit-bench <sendmail> [recipients] [entries]\n");
    return 2;
  }
  const std::string sendmail = argv[1];
  const int recipients = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int entries = argc > 3 ? std::atoi(argv[3]) : 20;
  const char* dsn = std::getenv("ORVANE_DB_URL");
  if (!dsn || !*dsn) {
    std::fprintf(stderr, "ORVANE_DB_URL is not set\n");
    return 2;
  }

  auto ctx = Context::Background();
  // Migrations get 60 s, opening the pool 10 s; each has its own deadline derived from the
  // background context.
  if (auto st = database::Migrate(Context::WithTimeout(ctx, 60s), dsn); !st) die("migrate", st.error());
  auto opened = database::Open(Context::WithTimeout(ctx, 10s), dsn);
  if (!opened) die("open", opened.error());
  auto pool = *opened;

  // All three tables are emptied, so every start sees only the data inserted below.
  exec(*pool, "TRUNCATE quarantine_messages, portal_digest_tokens, portal_digest_tracking");
  // The cross join of two series gives recipients × entries rows, 1000 × 20 = 20,000 by default.
  // Recipient r gets user r; entry e was received e minutes ago with score e % 20. The blob id
  // joins two md5 digests of the pair.
  exec(*pool,
       "INSERT INTO quarantine_messages (blob_id, received_at, sender, recipient, subject, rspamd_score, node_id) "
       "SELECT md5(r || '-' || e) || md5(e || '-' || r), NOW() - make_interval(mins => e), "
       "'sender' || e || '@spam.example', 'user' || r || '@example.org', 'Offer number ' || e, (e % 20)::float8, "
       "'local' FROM generate_series(1, $1::int) r, generate_series(1, $2::int) e",
       {recipients, entries});
  // Turns digests on for the config row with id 1, at a 24h interval.
  exec(*pool, "UPDATE mail_config SET digest_enabled = true, active = true, digest_interval = '24h' WHERE id = 1");
  // Refreshes planner statistics after the bulk insert, so Emit's queries are planned on the real
  // row counts.
  exec(*pool, "ANALYZE quarantine_messages");
  std::printf("digest Emit: %d recipients x %d entries, sendmail stand-in %s\n", recipients, entries,
              sendmail.c_str());

  // From and Now are left at their defaults.
  digest::Runner runner{.Pool = pool, .PortalBase = "https://portal.example.org", .From = {},
                        .SendmailBin = sendmail, .Now = {}};
  // Returns -1 if the count cannot be read.
  auto tokens = [&] {
    auto r = pool->QueryRow(ctx, "SELECT count(*) FROM portal_digest_tokens");
    return r ? r->Int64(0) : -1;
  };

  for (int round = 1; round <= 2; ++round) {
    // Clearing the tracking table makes every recipient due again, so both rounds do a full run.
    exec(*pool, "DELETE FROM portal_digest_tracking");
    int64_t before = tokens();
    auto t0 = Clock::now();
    auto full = runner.Emit(Context::WithTimeout(ctx, digest::kRunTimeout));
    report(round == 1 ? "full run" : "full run (again)", full, Clock::now() - t0, tokens() - before);
    if (round == 1) {
      t0 = Clock::now();
      // Straight after a full run the tracking rows are fresh, so this run finds nobody due and
      // times only the checking.
      auto idle = runner.Emit(Context::WithTimeout(ctx, digest::kRunTimeout));
      report("nobody due", idle, Clock::now() - t0, 0);
    }
  }
  pool->Close();
  return 0;
}
