// One digest run: who is due, what they are sent, and the tokens behind the
// links.
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/log/log.hpp"
#include "internal/platform/mail/mail.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/digest/counters.hpp"
#include "internal/services/digest/digest.hpp"
#include "internal/services/mailconfig/config.hpp"

namespace orvane::digest {

namespace log = platform::log;
namespace mail = platform::mail;
using platform::Time;

namespace {

// Addresses are lower-cased and deduplicated, then sorted so each run visits them in the same
// order.
constexpr std::string_view kRecipientsSQL =
    "SELECT DISTINCT lower(recipient) AS r FROM quarantine_messages "
    "WHERE status = 'quarantined' AND received_at > NOW() - INTERVAL '30 days' ORDER BY r ASC";

// Lists newest first, with id breaking ties, and stops at 50 (kMaxEntries). Unlike the recipient
// query, it has no 30-day window. COALESCE supplies the "" and 0 defaults that Entry documents.
constexpr std::string_view kEntriesSQL =
    "SELECT id, blob_id, received_at, sender, COALESCE(subject, ''), COALESCE(rspamd_score, 0), "
    "COALESCE(reason, '') FROM quarantine_messages "
    "WHERE status = 'quarantined' AND lower(recipient) = $1 "
    "ORDER BY received_at DESC, id DESC LIMIT 50";

constexpr std::string_view kUserPrefsSQL =
    "SELECT digest_off, digest_interval FROM portal_user_prefs WHERE email = $1";

constexpr std::string_view kDomainSQL =
    "SELECT digest_enabled_override, COALESCE(digest_interval, '') FROM domains WHERE name = $1";

// An address that was never sent a digest compares against the epoch.
constexpr std::string_view kLastSentSQL =
    "SELECT COALESCE((SELECT digest_last_sent FROM portal_digest_tracking WHERE email = $1), "
    "TIMESTAMPTZ 'epoch')";

constexpr std::string_view kInsertTokenSQL =
    "INSERT INTO portal_digest_tokens (token_hash, email, action, entry_id) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (token_hash) DO NOTHING";

// Each token insert is wrapped in these statements. SET LOCAL takes effect only inside that
// transaction.
constexpr std::string_view kBeginSQL = "BEGIN";
constexpr std::string_view kAsyncCommitSQL = "SET LOCAL synchronous_commit TO off";
constexpr std::string_view kCommitSQL = "COMMIT";

// Upserts one row per address. It stores the run's instant, not the time of sending.
constexpr std::string_view kMarkSentSQL =
    "INSERT INTO portal_digest_tracking (email, digest_last_sent) VALUES ($1, $2) "
    "ON CONFLICT (email) DO UPDATE SET digest_last_sent = EXCLUDED.digest_last_sent";

// Used when mail_config's digest_interval does not parse.
constexpr std::chrono::hours kFallbackInterval{24};

// Any parsed value is accepted, so a zero or negative interval makes the address due on every run.
std::chrono::nanoseconds intervalOr(std::string_view text, std::chrono::nanoseconds fallback) {
  auto d = ParseInterval(text);
  return d ? *d : fallback;
}

// Whether addr is due at runTime. Look-up failures count as an absent
// setting: they never stop the run.
bool due(const Context& ctx, database::Pool& pool, const std::string& addr, const Time& runTime,
         std::chrono::nanoseconds defaultInterval) {
  std::string userInterval;  // the mailbox's stored text; "" without a row
  // A failed query and a missing row are treated alike: no opt-out and no mailbox interval.
  if (auto row = pool.QueryRow(ctx, kUserPrefsSQL, {addr}); row) {
    if (row->Bool(0)) return false;
    userInterval = std::string(row->Text(1));
  }
  auto interval = intervalOr(userInterval, defaultInterval);

  // The domain is the text after the last "@". An address starting with "@" skips the domain
  // lookup.
  if (auto at = addr.rfind('@'); at != std::string::npos && at > 0) {
    std::string domain = addr.substr(at + 1);
    if (auto row = pool.QueryRow(ctx, kDomainSQL, {domain}); row) {
      // Only an explicit false override disables the digest. NULL or true leave it to the other
      // settings.
      if (auto over = row->OptBool(0); over && !*over) return false;
      std::string_view domainInterval = row->Text(1);
      // A mailbox interval that is set, even unreadable, hides the domain's.
      if (userInterval.empty() && !domainInterval.empty()) interval = intervalOr(domainInterval, defaultInterval);
    }
  }

  // A failed lookup counts as due. Otherwise the address is due once the elapsed time reaches the
  // interval: sent 23h ago with a 24h interval is not due, 24h ago is.
  auto last = pool.QueryRow(ctx, kLastSentSQL, {addr});
  if (!last) return true;
  return !(runTime - last->Time(0) < interval);
}

Result<std::vector<Entry>> loadEntries(const Context& ctx, database::Pool& pool, const std::string& addr) {
  auto rows = pool.Query(ctx, kEntriesSQL, {addr});
  if (!rows) return Fail(rows.error());
  std::vector<Entry> out;
  out.reserve(rows->Size());
  for (const auto& r : *rows) {
    out.push_back(Entry{r.Int64(0), std::string(r.Text(1)), r.Time(2), std::string(r.Text(3)),
                        std::string(r.Text(4)), r.Double(5), std::string(r.Text(6))});
  }
  return out;
}

}  // namespace

EmitResult Runner::Emit(const Context& ctx) const {
  auto run = counters::DigestRun();
  // This one instant drives every due check and is written as digest_last_sent, so spacing is
  // measured from the start of each run.
  const Time runTime = Now ? Now() : Time::Now();  // one instant for the whole run

  auto cfg = mailconfig::PGRepo(Pool).Get(ctx);
  if (!cfg) return {{}, cfg.error().Wrap("load mail_config")};
  // A disabled or inactive configuration counts as a successful run with zero stats.
  if (!cfg->DigestEnabled || !cfg->Active) {
    run.Succeeded();
    return {};
  }

  auto rows = Pool->Query(ctx, kRecipientsSQL);
  if (!rows) return {{}, rows.error().Wrap("list recipients")};
  std::vector<std::string> recipients;
  recipients.reserve(rows->Size());
  for (const auto& r : *rows) recipients.emplace_back(r.Text(0));

  const auto defaultInterval = intervalOr(cfg->DigestInterval, kFallbackInterval);
  RunStats stats;
  // This counts every address found, not only the due ones.
  stats.Recipients = static_cast<int64_t>(recipients.size());

  for (const auto& addr : recipients) {
    // The context is checked only between recipients. The stats reached so far are returned with
    // its error, and Succeeded is not called.
    if (ctx.Done()) return {stats, ctx.Err()};
    if (!due(ctx, *Pool, addr, runTime, defaultInterval)) continue;

    auto entries = loadEntries(ctx, *Pool, addr);
    if (!entries) {
      log::Warn("digest: load entries failed", {log::String("recipient", addr), log::Err(entries.error())});
      counters::MailFailed();
      continue;
    }
    // Nothing is sent and no failure is counted. The tracking row is left unchanged.
    if (entries->empty()) continue;

    if (auto st = sendOne(ctx, *cfg, addr, *entries); !st) {
      log::Warn("digest: send failed", {log::String("recipient", addr), log::Err(st.error())});
      counters::MailFailed();
      continue;
    }
    // A failure here is only logged. The mail still counts as sent, but digest_last_sent keeps its
    // old value.
    if (auto r = Pool->Exec(ctx, kMarkSentSQL, {addr, runTime}); !r) {
      log::Warn("digest: mark-sent failed", {log::String("recipient", addr), log::Err(r.error())});
    }
    ++stats.Mails;
    counters::MailSent();
    stats.Entries += static_cast<int64_t>(entries->size());
  }
  run.Succeeded();
  return {stats, std::nullopt};
}

Status Runner::sendOne(const Context& ctx, const mailconfig::Config& cfg, const std::string& recipient,
                       const std::vector<Entry>& entries) const {
  // Three tokens per entry. For example, 50 entries give 150 tokens and 600 pipelined statements.
  static constexpr std::array<std::string_view, 3> kActions{kRelease, kDiscard, kView};

  std::vector<Action> actions;
  actions.reserve(entries.size() * kActions.size());
  for (const auto& e : entries) {
    for (auto a : kActions) {
      // A token failure returns before anything is stored.
      auto token = NewToken();
      if (!token) return Fail(token.error());
      actions.push_back(Action{e.ID, std::string(a), std::move(*token)});
    }
  }

  // One insert per token, each its own transaction, one after another on a
  // single round trip; the first failure ends the sending and the tokens
  // before it stay. Each commit skips the wait for its WAL flush: with a
  // flush per token a digest of 50 entries spent most of its time on 150
  // disk syncs. The tracking row written after a successful send commits
  // synchronously and so makes these commits durable too.
  std::vector<database::Statement> inserts;
  inserts.reserve(actions.size() * 4);
  for (const auto& a : actions) {
    inserts.push_back({kBeginSQL, {}});
    inserts.push_back({kAsyncCommitSQL, {}});
    // On a hash conflict the insert silently stores nothing.
    inserts.push_back({kInsertTokenSQL, {HashToken(a.Token), recipient, a.Action, a.EntryID}});
    inserts.push_back({kCommitSQL, {}});
  }
  // A transport error and a statement that fails both end the send before any mail is composed.
  auto stored = Pool->Pipeline(ctx, inserts);
  if (!stored) return Fail(stored.error());
  if (stored->FailedAt) return Fail(stored->Err);

  std::map<std::string, std::string> links;
  for (const auto& a : actions) links[std::to_string(a.EntryID) + "-" + a.Action] = a.Token;

  // A subject that is blank after trimming falls back to the default. A non-blank one is used
  // untrimmed.
  std::string subject = TrimSpace(cfg.DigestSubject).empty() ? std::string(kDefaultSubject) : cfg.DigestSubject;
  std::string from = From;
  if (from.empty()) from = "noreply@" + (cfg.Hostname.empty() ? std::string("localhost") : cfg.Hostname);
  std::string base = PortalBase.empty() ? std::string(kDefaultPortalBase) : PortalBase;

  // The Date header reads the clock again instead of using the run's instant.
  auto message = mail::Compose(mail::HTMLMail{.From = from,
                                              .To = recipient,
                                              .Subject = subject,
                                              .Date = Now ? Now() : Time::Now(),
                                              .AutoSubmitted = true,
                                              .Body = RenderBody(recipient, entries, links, base)});
  if (!message) return Fail(message.error());
  // The envelope sender comes from SendmailArgs(from). An empty SendmailBin leaves the choice of
  // binary to mail::Sendmail.
  return mail::Sendmail{.Bin = SendmailBin}.Send(ctx, mail::SendmailArgs(from), std::move(*message));
}

}  // namespace orvane::digest
